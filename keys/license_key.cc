/*
 * Turns license terms into a signed key text and back: terms_text writes the terms as lines,
 * sign_license_key signs those exact bytes with libsodium's Ed25519 and wraps text and signature
 * in base64 behind the prefix, and parse_license_key undoes the wrapping and rebuilds the terms
 * through parse_terms without checking the signature. license_key_signed_by then verifies over the
 * stored signed_text, the bytes that were decoded, not a fresh rendering of the terms. The base64,
 * hex and vendor id readers accept only the one text their writers produce. Each entry point that
 * signs, derives, parses a license key or verifies first calls need_sodium.
 */
#include "keys/license_key.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/byteorder.h"

namespace tally {

namespace {

constexpr std::string_view key_prefix = "TLY1.";
constexpr int base64_variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
// Bounds of the record fields the terms fill.
constexpr std::size_t name_max = 31, version_max = 11;
// Generous bounds for the parts of a key: the terms are a few hundred bytes.
constexpr std::size_t terms_max = 1024;

void need_sodium()
{
    // sodium_init may run any number of times and only a negative result is a failure, so each
    // entry point can call this without tracking whether it already ran.
    if (sodium_init() < 0) throw std::runtime_error("the signing library cannot start");
}

std::string to_base64(const std::uint8_t* bytes, std::size_t n)
{
    // ENCODED_LEN counts the terminator that sodium_bin2base64 writes, e.g. 32 bytes give 44,
    // trimmed to the 43 characters of a public key.
    std::string text(sodium_base64_ENCODED_LEN(n, base64_variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, n, base64_variant);
    text.resize(text.size() - 1);  // the terminator
    return text;
}

template <std::size_t N>
std::string to_base64(const std::array<std::uint8_t, N>& bytes)
{
    return to_base64(bytes.data(), N);
}

// At most max bytes; none when the text is not the canonical base64 of its bytes.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t max)
{
    std::vector<std::uint8_t> bytes(max);
    std::size_t n = 0;
    const char* end = nullptr;
    // No characters are passed as ignorable, so a space or stray character stops decoding early
    // and the end check refuses it; a text that decodes to more than max bytes fails in libsodium.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &n, &end,
                          base64_variant) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(n);
    // Only the canonical text of the bytes: no two texts of one key.
    if (to_base64(bytes.data(), n) != text) return std::nullopt;
    return bytes;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_base64(std::string_view text)
{
    // Passing N as the limit makes a longer text fail in decoding, and the size check then refuses
    // a shorter one.
    const auto bytes = from_base64(text, N);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::string hex8(std::uint32_t v)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

std::optional<std::uint32_t> parse_hex8(std::string_view text)
{
    // Exactly eight lowercase digits, the form hex8 writes, so "000ABCDE" and "0abcde" are
    // refused; "000abcde" builds up to 0x000abcde one digit at a time.
    if (text.size() != 8) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : text) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | std::uint32_t(d);
    }
    return v;
}

bool plain_text(std::string_view text, std::size_t max)
{
    // Control characters, the line break among them, are refused because the terms are split at
    // line breaks; bytes at or above 0x80 pass.
    if (text.empty() || text.size() > max) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

bool terms_fit(const license_terms& t)
{
    // Name and version get at most 31 and 11 characters against the record's 32- and 12-byte
    // fields; an empty annotation is allowed and left out of the text, and a stamp of 0 is
    // refused.
    return plain_text(t.name, name_max) && plain_text(t.version, version_max) &&
           t.attributes.time_stamp != 0 &&
           (t.attributes.annotation.empty() ||
            plain_text(t.attributes.annotation, ls_annotation_size));
}

std::string terms_text(const license_terms& t)
{
    // The attributes come last with no line break after them, so parse_terms can take everything
    // after version as one attributes line, spaces and '=' in the annotation included.
    return "vendor=" + uuid::string(t.vendor) + "\nsigner=" + hex8(t.signer) +
           "\nlock=" + (t.lock ? format_server_lock(*t.lock) : std::string("any")) +
           "\nname=" + t.name + "\nversion=" + t.version + "\n" +
           format_product_attributes(t.attributes);
}

// The value of the line "key=value" at the front of text, which moves past it.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key,
                                          bool last = false)
{
    // The key must be followed by '=', so "vendorx=1" does not match "vendor". For
    // "name=Rocket\nversion=2.1" and key "name" the value is "Rocket" and text becomes
    // "version=2.1"; a line with no break after it is refused.
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=')
        return std::nullopt;
    text.remove_prefix(key.size() + 1);
    const std::size_t end = last ? text.size() : text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(0, end);
    text.remove_prefix(last ? end : end + 1);
    return value;
}

std::optional<license_terms> parse_terms(std::string_view text)
{
    license_terms t;
    // Each line is taken only when the one before it was, so the lines must come in exactly this
    // order; after version the remainder must be a single line, the attributes.
    const auto vendor = take_line(text, "vendor");
    const auto signer = vendor ? take_line(text, "signer") : std::nullopt;
    const auto lock = signer ? take_line(text, "lock") : std::nullopt;
    const auto name = lock ? take_line(text, "name") : std::nullopt;
    const auto version = name ? take_line(text, "version") : std::nullopt;
    if (!version || text.find('\n') != std::string_view::npos) return std::nullopt;

    const std::string vendor_text(*vendor);
    status_t st;
    uuid::decode(vendor_text.c_str(), t.vendor, st);
    // Decoding the id and writing it back must give the same text, so only the id's own string
    // form is accepted.
    if (st != status_ok || uuid::string(t.vendor) != vendor_text) return std::nullopt;
    const auto mark = parse_hex8(*signer);
    if (!mark) return std::nullopt;
    t.signer = *mark;
    if (*lock != "any") {
        t.lock = parse_server_lock(*lock);
        if (!t.lock) return std::nullopt;
    }
    t.name = *name;
    t.version = *version;
    const auto attributes = parse_product_attributes(text);
    if (!attributes) return std::nullopt;
    t.attributes = *attributes;
    // The same bounds as signing, so a parsed key never carries terms sign_license_key would
    // refuse, such as an annotation with a tab or a missing stamp that defaults to 0.
    if (!terms_fit(t)) return std::nullopt;
    return t;
}

}  // namespace

void make_vendor_key_pair(vendor_public_key& public_key, vendor_secret_key& secret_key)
{
    need_sodium();
    crypto_sign_keypair(public_key.data(), secret_key.data());
}

vendor_public_key public_key_of(const vendor_secret_key& secret_key)
{
    need_sodium();
    // Derived from the seed, the first half: the second half merely claims to be the key.
    vendor_public_key key;
    vendor_secret_key again;
    crypto_sign_seed_keypair(key.data(), again.data(), secret_key.data());
    // The secret key rebuilt alongside is secret material and is wiped before returning.
    sodium_memzero(again.data(), again.size());
    return key;
}

std::uint32_t vendor_key_mark(const vendor_public_key& key)
{
    const std::uint32_t mark = wire_load<std::uint32_t>(key.data(), false);
    // A key starting with four zero bytes gets mark 1, so 0 never appears as a mark.
    return mark != 0 ? mark : 1;
}

std::string format_public_key(const vendor_public_key& key) { return to_base64(key); }

std::optional<vendor_public_key> parse_public_key(std::string_view text)
{
    return fixed_from_base64<32>(text);
}

std::string format_secret_key(const vendor_secret_key& key) { return to_base64(key); }

std::optional<vendor_secret_key> parse_secret_key(std::string_view text)
{
    auto key = fixed_from_base64<64>(text);
    // The second half of a secret key is its public key: a text whose halves do not belong
    // together is no key at all.
    if (key) {
        const vendor_public_key half = public_key_of(*key);
        // public_key_of derives from the seed half alone, so a text whose second half was altered
        // fails this comparison.
        if (!std::equal(half.begin(), half.end(), key->begin() + 32)) return std::nullopt;
    }
    return key;
}

std::string format_server_lock(const server_lock& lock)
{
    // The four id bytes become eight hex digits through the same load that parse_server_lock
    // reverses with wire_store, e.g. kind 2 and bytes 00 0a bc de give "2:000abcde".
    return std::to_string(lock.kind) + ":" + hex8(wire_load<std::uint32_t>(lock.id.data(), false));
}

std::optional<server_lock> parse_server_lock(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    server_lock lock;
    const std::string_view kind = text.substr(0, colon);
    // from_chars into the 8-bit kind refuses "256" as out of range and "-1" as no number; a
    // leading zero as in "02" is accepted.
    const auto [end, ec] = std::from_chars(kind.data(), kind.data() + kind.size(), lock.kind);
    if (kind.empty() || ec != std::errc() || end != kind.data() + kind.size()) return std::nullopt;
    const auto id = parse_hex8(text.substr(colon + 1));
    if (!id) return std::nullopt;
    wire_store<std::uint32_t>(lock.id.data(), *id, false);
    return lock;
}

std::string sign_license_key(license_terms terms, const vendor_secret_key& secret_key)
{
    // Unfit terms yield an empty string before any key material is touched.
    if (!terms_fit(terms)) return {};
    need_sodium();
    // Whatever signer the caller set is replaced by the mark of the key actually signing.
    terms.signer = vendor_key_mark(public_key_of(secret_key));
    const std::string text = terms_text(terms);
    license_signature signature;
    // The signature covers the terms bytes exactly as they are base64-encoded next, so
    // verification can use the decoded bytes without rendering the terms again.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret_key.data());
    return std::string(key_prefix) +
           to_base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) + "." +
           to_base64(signature);
}

std::optional<license_key> parse_license_key(std::string_view text)
{
    need_sodium();
    if (!text.starts_with(key_prefix)) return std::nullopt;
    text.remove_prefix(key_prefix.size());
    // The URL-safe alphabet has no '.', so the first dot separates the parts; a second dot lands
    // in the signature part and fails its decoding.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // terms_max caps the decoded terms, and the signature must be exactly 64 bytes.
    const auto terms_bytes = from_base64(text.substr(0, dot), terms_max);
    const auto signature = fixed_from_base64<64>(text.substr(dot + 1));
    if (!terms_bytes || !signature) return std::nullopt;
    license_key key;
    // signed_text keeps the exact decoded bytes; parse_terms reads them here and
    // license_key_signed_by verifies over them.
    key.signed_text.assign(terms_bytes->begin(), terms_bytes->end());
    const auto terms = parse_terms(key.signed_text);
    if (!terms) return std::nullopt;
    key.terms = *terms;
    key.signature = *signature;
    return key;
}

bool license_key_signed_by(const license_key& key, const vendor_public_key& public_key)
{
    need_sodium();
    // Only the signature decides: key.terms.signer is not compared with the public key's mark
    // here.
    return crypto_sign_verify_detached(
               key.signature.data(), reinterpret_cast<const unsigned char*>(key.signed_text.data()),
               key.signed_text.size(), public_key.data()) == 0;
}

}  // namespace tally
