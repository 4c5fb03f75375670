// The product operations of the administration interfaces: the managers serve ls_cmds and
// ls_cmds_10; changes are protected (admin/protection.h), lookups open.  The services are
// admin/products.h.
#pragma once

#include "idl/ls_cmds.h"
#include "rpc/interface.h"

namespace tally {

// From the short form: its first 8 annotation bytes become the annotation; its record index,
// valid byte and spare bytes are not used.  The opaque arguments are not used either.  The
// plain adds (this, the release-1.0 form and an attributes text) are refused with "Vendor
// takes products only from signed license keys" for a vendor with a public key.
void ls_add_product(handle_t h, ls_add_product_op::args& a);
// From the release-1.0 form: no annotation.
void ls_add_product_10(handle_t h, ls_add_product_10_op::args& a);
// From the attributes text, or from a license key in the signature text with an empty
// attributes text (admin/products.h).  The record that was built comes back whatever the
// outcome; its lic_type is 5 when it was refused before it was built.
void ls_add_product_safely(handle_t h, ls_add_product_safely_op::args& a);
// The record of that product id with that time stamp.
void ls_delete_product(handle_t h, ls_delete_product_op::args& a);
// Every record of the product id.
void ls_rename_product(handle_t h, ls_rename_product_op::args& a);

void ls_get_product_by_name(handle_t h, ls_get_product_by_name_op::args& a);
void ls_get_product_by_name_10(handle_t h, ls_get_product_by_name_10_op::args& a);
// lic_type 5 in the record when the vendor has no product of that name.
void ls_get_product_by_name2(handle_t h, ls_get_product_by_name2_op::args& a);

}  // namespace tally
