// Signed license keys: what a vendor hands its customer so that the customer's server can
// add the vendor's product without its administrator choosing the count.
//
// A vendor has an Ed25519 key pair.  The server keeps the vendor's public key (given when the
// vendor is added) and takes a product of that vendor only from a license key that the
// vendor's secret key signed.  A license key is one line of text:
//
//     TLY1.<terms>.<signature>
//
// both parts in URL-safe base64 without padding.  The terms are lines "name=value" in this
// order:
//
//     vendor=<vendor id>        signer=<mark of the signing key, 8 hex digits>
//     lock=<kind>:<8 hex digits> of the one server it may be installed on, or "any"
//     name=<product name>       version=<version>
//     id=... licenses=... type=... start=... expires=... stamp=... [annotation=...]
//
// (the last line is the product attributes text of ls_add_product_safely; the stamp is never
// 0, so a key installed twice names the same record).  The signature covers the terms' bytes.
//
// Key texts: a public key is its 32 bytes and a secret key its 64 bytes in URL-safe base64
// without padding.  A key's mark is its first four bytes (never 0): the vendor record keeps
// it, and a license key names the key that signed it by it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "idl/product_attributes.h"

namespace tally {

using vendor_public_key = std::array<std::uint8_t, 32>;
using vendor_secret_key = std::array<std::uint8_t, 64>;
using license_signature = std::array<std::uint8_t, 64>;

// The id a server's licenses are locked to: its database's kind and four bytes of its
// header, as ls_get_server_locking gives them.
struct server_lock {
    std::uint8_t kind = 0;
    std::array<std::uint8_t, 4> id = {};
    friend bool operator==(const server_lock&, const server_lock&) = default;
};

struct license_terms {
    uuid_t vendor;
    std::uint32_t signer = 0;          // mark of the signing key
    std::optional<server_lock> lock;   // none: any server
    std::string name;                  // 1 to 31 characters
    std::string version;               // 1 to 11 characters
    ls_product_attributes attributes;  // time_stamp never 0
};

// --- key pairs -----------------------------------------------------------------------------
void make_vendor_key_pair(vendor_public_key& public_key, vendor_secret_key& secret_key);
vendor_public_key public_key_of(const vendor_secret_key& secret_key);
std::uint32_t vendor_key_mark(const vendor_public_key& key);

std::string format_public_key(const vendor_public_key& key);
std::optional<vendor_public_key> parse_public_key(std::string_view text);
std::string format_secret_key(const vendor_secret_key& key);
std::optional<vendor_secret_key> parse_secret_key(std::string_view text);

// "<kind>:<8 hex digits>", e.g. "2:5f3a1c9e".
std::string format_server_lock(const server_lock& lock);
std::optional<server_lock> parse_server_lock(std::string_view text);

// --- license keys ----------------------------------------------------------------------------
// The key text of the terms, signed with secret_key; terms.signer is set from it.  Empty when
// the terms cannot be written as a key (a name, version or annotation out of bounds or with a
// line break, a stamp of 0).
std::string sign_license_key(license_terms terms, const vendor_secret_key& secret_key);

struct license_key {
    license_terms terms;
    std::string signed_text;  // the bytes the signature covers
    license_signature signature = {};
};

// The key's parts and terms, unverified; none when the text is not a license key.
std::optional<license_key> parse_license_key(std::string_view text);

// Whether public_key's owner signed the key, as it stands.
bool license_key_signed_by(const license_key& key, const vendor_public_key& public_key);

}  // namespace tally
