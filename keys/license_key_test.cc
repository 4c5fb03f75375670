/*
 * Tests the license key code with GoogleTest: a fixture makes a fresh vendor key pair before each
 * test, sample_terms supplies one set of terms within every bound, and the tests sign, parse and
 * verify them, alter the text, swap vendors, round-trip key and lock texts, and feed terms or
 * texts that must be refused.
 */
#include "keys/license_key.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

license_terms sample_terms()
{
    license_terms t;
    status_t st;
    uuid::decode("4ca0f7ea2000.0d.00.02.1a.9a.00.00.01", t.vendor, st);
    t.lock = server_lock{2, {0x5f, 0x3a, 0x1c, 0x9e}};
    t.name = "Rocket Pro";
    t.version = "2.1";
    t.attributes.prod_id = 42;
    t.attributes.num_lics = 5;
    t.attributes.exp_date = 1900000000;
    t.attributes.time_stamp = 1765000000;
    // Commas, '=' and spaces in the annotation check that it survives as the last word of the
    // attributes line.
    t.attributes.annotation = "site A, = and spaces";
    return t;
}

class LicenseKey : public ::testing::Test {
protected:
    void SetUp() override { make_vendor_key_pair(public_, secret_); }
    vendor_public_key public_;
    vendor_secret_key secret_;
};

TEST_F(LicenseKey, SignedTermsComeBackWholeAndVerify)
{
    const std::string text = sign_license_key(sample_terms(), secret_);
    ASSERT_TRUE(text.starts_with("TLY1.")) << text;
    // No space, line break or tab appears in the key, though the terms inside it contain line
    // breaks and spaces.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
    const auto key = parse_license_key(text);
    ASSERT_TRUE(key);
    EXPECT_TRUE(license_key_signed_by(*key, public_));
    const license_terms want = sample_terms();
    EXPECT_EQ(key->terms.vendor, want.vendor);
    EXPECT_EQ(key->terms.signer, vendor_key_mark(public_));
    EXPECT_EQ(key->terms.lock, want.lock);
    EXPECT_EQ(key->terms.name, want.name);
    EXPECT_EQ(key->terms.version, want.version);
    // Comparing the formatted attributes checks every attribute field, annotation included, in one
    // assertion.
    EXPECT_EQ(format_product_attributes(key->terms.attributes),
              format_product_attributes(want.attributes));

    license_terms any = sample_terms();
    // Without a lock the terms say "any", which must parse back to no lock at all.
    any.lock.reset();
    const auto unlocked = parse_license_key(sign_license_key(any, secret_));
    ASSERT_TRUE(unlocked);
    EXPECT_FALSE(unlocked->terms.lock);
}

// No change of one character yields a key that still verifies: it is no key, or its
// signature fails.
TEST_F(LicenseKey, EveryOneCharacterChangeIsCaught)
{
    const std::string text = sign_license_key(sample_terms(), secret_);
    for (std::size_t i = 0; i < text.size(); ++i)
        for (const char c : {'A', 'q', '7', '-', '_', '.'}) {
            if (text[i] == c) continue;
            std::string changed = text;
            changed[i] = c;
            const auto key = parse_license_key(changed);
            EXPECT_TRUE(!key || !license_key_signed_by(*key, public_)) << "position " << i;
        }
}

TEST_F(LicenseKey, AnotherVendorsKeyDoesNotVerify)
{
    vendor_public_key other_public;
    vendor_secret_key other_secret;
    make_vendor_key_pair(other_public, other_secret);
    // Parsing does not check the signature, so the key parses, yet it verifies only against the
    // key that signed it and its signer mark is the other vendor's.
    const auto key = parse_license_key(sign_license_key(sample_terms(), other_secret));
    ASSERT_TRUE(key);
    EXPECT_FALSE(license_key_signed_by(*key, public_));
    EXPECT_EQ(key->terms.signer, vendor_key_mark(other_public));
    EXPECT_NE(key->terms.signer, vendor_key_mark(public_));
}

TEST_F(LicenseKey, KeyTextsRoundTripAndStrangersAreRefused)
{
    EXPECT_EQ(parse_public_key(format_public_key(public_)), public_);
    EXPECT_EQ(parse_secret_key(format_secret_key(secret_)), secret_);
    EXPECT_EQ(public_key_of(secret_), public_);
    // 32 bytes are 256 bits, which need 43 six-bit characters without padding.
    EXPECT_EQ(format_public_key(public_).size(), 43u);

    vendor_secret_key mixed = secret_;
    // Byte 40 lies in the public half, bytes 32 to 63.
    mixed[40] ^= 1;  // the public half no longer belongs to the secret one
    const std::string pk = format_public_key(public_);
    // Refused: empty, with padding, one character short or long, with a leading space, with '+'
    // from the standard alphabet, and a 64-byte secret key text.
    for (const std::string& bad : {std::string(), pk + "=", pk.substr(1), pk + "A", " " + pk,
                                   pk.substr(0, 42) + "+", format_secret_key(secret_)})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    EXPECT_FALSE(parse_secret_key(format_secret_key(mixed)));
    // A public key text holds only 32 bytes, too few for a secret key.
    EXPECT_FALSE(parse_secret_key(pk));
}

TEST(ServerLock, TextForms)
{
    // The hex digits follow the id's bytes in order, leading zeros kept.
    const server_lock lock{2, {0x00, 0x0a, 0xbc, 0xde}};
    EXPECT_EQ(format_server_lock(lock), "2:000abcde");
    EXPECT_EQ(parse_server_lock("2:000abcde"), lock);
    // Refused: no colon, an empty kind or id, uppercase digits, seven or nine digits, a kind
    // beyond 8 bits, a negative kind, and a space before the colon.
    for (const char* bad : {"", "2", "2:", ":000abcde", "2:000ABCDE", "2:0abcde", "256:000abcde",
                            "-1:000abcde", "2:000abcdef", "2 :000abcde"})
        EXPECT_FALSE(parse_server_lock(bad)) << bad;
}

TEST_F(LicenseKey, TermsThatNoRecordCanHoldAreNotSigned)
{
    // Each case pushes one field of otherwise fitting terms past a bound; a line break in the name
    // would put a line of its own into the terms text.
    const struct {
        const char* what;
        void (*change)(license_terms&);
    } cases[] = {
        {"empty name", [](license_terms& t) { t.name.clear(); }},
        {"name of 32", [](license_terms& t) { t.name.assign(32, 'n'); }},
        {"line break in name", [](license_terms& t) { t.name = "a\nid=1"; }},
        {"version of 12", [](license_terms& t) { t.version.assign(12, 'v'); }},
        {"annotation of 83", [](license_terms& t) { t.attributes.annotation.assign(83, 'a'); }},
        {"line break in annotation", [](license_terms& t) { t.attributes.annotation = "a\nb"; }},
        {"stamp 0", [](license_terms& t) { t.attributes.time_stamp = 0; }},
    };
    for (const auto& c : cases) {
        license_terms t = sample_terms();
        c.change(t);
        EXPECT_EQ(sign_license_key(t, secret_), "") << c.what;
    }
    // The bounds are inclusive: 31, 11 and 82 characters still sign and parse.
    license_terms longest = sample_terms();
    longest.name.assign(31, 'n');
    longest.version.assign(11, 'v');
    longest.attributes.annotation.assign(82, 'a');
    const std::string text = sign_license_key(longest, secret_);
    EXPECT_LT(text.size(), 1023u);  // it travels in an opaque string of the interface
    ASSERT_TRUE(parse_license_key(text));
}

TEST(LicenseKeyText, NotAKey)
{
    // Refused: empty, a prefix with no parts, empty parts, a wrong or lowercase prefix, no dot,
    // and signature parts far shorter than 64 bytes.
    for (const char* bad : {"", "TLY1.", "TLY1..", "TLY2.AAAA.AAAA", "TLY1.AAAA", "tly1.AAAA.AAAA",
                            "TLY1.dmVuZG9yPXg.AAAA"})
        EXPECT_FALSE(parse_license_key(bad)) << bad;
}

}  // namespace
}  // namespace tally
