/*
 * Checks a signed license key against this server's database before its record is installed. The
 * vendor the key names must exist, and its opaque value must carry the mark of a stored public
 * key. The signature must verify under that key, and the terms must fit this server and the
 * current time. The same mark decides whether a vendor refuses plain product adds. A refused key
 * is logged with its status text, the key's terms when there are any, and the caller.
 */
#include "admin/license_keys.h"

#include <cstring>

#include "admin/protection.h"
#include "base/byteorder.h"
#include "licdb/licdb.h"
#include "licdb/products.h"
#include "licdb/vendor_keys.h"
#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

// The lock of this server, built from the header's id kind and the first lock.id.size() bytes of
// its opaque value; a key's lock must equal it.
server_lock this_server()
{
    const db_header& h = db_hdr();
    server_lock lock;
    lock.kind = h.id_kind;
    std::memcpy(lock.id.data(), h.opaque, lock.id.size());
    return lock;
}

status_t check_signature(const license_key& key, const v_hdr_t& vendor)
{
    const stored_public_key* public_key = key_of_vendor(vendor);
    if (public_key == nullptr) return ls_vendor_not_keyed;
    if (license_key_signed_by(key, *public_key)) return status_ok;
    // A failed check is sorted by the signer mark: a mark other than the vendor's means another
    // signer, while the vendor's own mark means the key changed after signing.
    return key.terms.signer != vendor_mark(vendor) ? ls_key_other_signer : ls_key_signature_bad;
}

status_t check_terms(const license_terms& t)
{
    // Checks run in this order, so a key that starts after it ends and has also expired is
    // reported as bad dates; an exp_date of 0 skips both date checks.
    if (t.lock && *t.lock != this_server()) return ls_key_other_server;
    const ls_product_attributes& a = t.attributes;
    if (a.exp_date != 0 && a.start_date > a.exp_date) return ls_key_dates_bad;
    if (a.exp_date != 0 && a.exp_date <= std::uint32_t(tly_time_stamp())) return ls_key_expired;
    const bool known_type =
        a.lic_type == lic_concurrent || a.lic_type == lic_use_once || a.lic_type == lic_compound;
    if (!known_type || a.num_lics < 0) return ls_key_malformed;
    return status_ok;
}

}  // namespace

std::uint32_t vendor_mark(const v_hdr_t& vendor)
{
    return wire_load<std::uint32_t>(vendor.opaque, false);
}

const stored_public_key* key_of_vendor(const v_hdr_t& vendor)
{
    const std::uint32_t mark = vendor_mark(vendor);
    const stored_public_key* key = vendor_key(vendor.vendor_id);
    // A zero mark, no stored key, or a stored key with another mark each mean the vendor has no
    // key.
    return mark != 0 && key != nullptr && vendor_key_mark(*key) == mark ? key : nullptr;
}

status_t plain_add_allowed(const v_hdr_t& vendor)
{
    return key_of_vendor(vendor) != nullptr ? ls_vendor_keyed : status_ok;
}

status_t plain_add_allowed(const uuid_t& vendor_id)
{
    v_hdr_t vendor;
    status_t st;
    get_vendor(vendor_id, vendor, st);
    // An unknown vendor yields status_ok here, leaving its refusal to the caller.
    return st == status_ok ? plain_add_allowed(vendor) : status_ok;
}

status_t check_license_key(const license_key& key, v_hdr_t& vendor)
{
    status_t st;
    get_vendor(key.terms.vendor, vendor, st);
    // The vendor is read first, then the signature, then the terms, so a key naming an unknown
    // vendor is never checked for its signature.
    if (st != status_ok) return ls_no_such_vendor;
    if (const status_t signature = check_signature(key, vendor); signature != status_ok)
        return signature;
    return check_terms(key.terms);
}

void log_refused_key(handle_t h, status_t status, const license_key* key)
{
    std::string text = status_code_text(status) + ":";
    if (key) {
        const license_terms& t = key->terms;
        text += " " + t.name + " " + t.version + " (product " +
                std::to_string(t.attributes.prod_id) + ", " +
                std::to_string(t.attributes.num_lics) + " licenses) of vendor " +
                uuid::string(t.vendor);
    }
    text += " from " + caller_text(h);
    log_msg(" ", text.c_str());
}

}  // namespace tally
