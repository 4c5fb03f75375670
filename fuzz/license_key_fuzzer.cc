// License key texts reach the server in a call's string: whatever bytes they hold, parsing
// and checking them must neither crash nor accept a key that the vendor's key did not sign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keys/license_key.h"

namespace {

const tally::vendor_public_key& vendor_key()
{
    static const tally::vendor_public_key key = [] {
        tally::vendor_public_key pk;
        tally::vendor_secret_key sk;
        tally::make_vendor_key_pair(pk, sk);
        return pk;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto key = tally::parse_license_key(text)) {
        // No input signs itself with a key made in this process.
        if (tally::license_key_signed_by(*key, vendor_key())) std::abort();
        (void)tally::format_product_attributes(key->terms.attributes);
    }
    (void)tally::parse_public_key(text);
    (void)tally::parse_server_lock(text);
    return 0;
}
