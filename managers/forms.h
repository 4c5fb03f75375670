// Converting the database's vendor and product records into the forms that travel in the
// license and administration interfaces.
#pragma once

#include "idl/records.h"
#include "licdb/records.h"

namespace tally {

ls_vendor_record vendor_form(const v_hdr_t& vendor);
ls_prod_record full_form(const prod_info_t& record);
// valid 1, the first 8 bytes of the annotation.
ls_short_product short_form(const prod_info_t& record);
ls_product_10 release10_form(const prod_info_t& record);

// The 9-byte version field of the short forms: a version of up to 8 characters with its
// terminator; a longer one fills the field as far as it goes, unterminated, rather than
// being cut to a shorter version that names another.
void put_short_version(char (&field)[9], const char (&version)[12]);

}  // namespace tally
