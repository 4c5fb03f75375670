/*
 * Serves the copy-vendor call through run_change with the caller's handle, and
 * copy_vendor_to_host's result becomes the reply status.
 */
#include "managers/copy_vendor.h"

#include "admin/copy_vendor.h"
#include "managers/run.h"

namespace tally {

void ls_copy_vendor(handle_t h, ls_copy_vendor_op::args& a)
{
    run_change(h, "ls_copy_vendor", a.status,
               [&] { a.status = copy_vendor_to_host(a.host, a.vendor_name); });
}

}  // namespace tally
