// Listings of a vendor's product records for client programs.  Each takes its operation's arguments
// as idl/ declares them.
//
// A listing's `last` asks for last + 1 records; more than the declared maximum of the reply's
// array is refused with the fault "invalid array bound" before anything is read, and a last
// below -1 with "Bad parameter".  The reply's array is built by the server to that size,
// whatever the caller's array declared.
#pragma once

#include "idl/ls.h"
#include "rpc/interface.h"

namespace tally {

// Full records (every type) from `start`; last comes back as count - 1.
void ls_get_all_products2(handle_t h, ls_get_all_products2_op::args& a);
void ls_get_products2(handle_t h, ls_get_products2_op::args& a);

// Concurrent-use records only, in the short forms: `start` skips that many of them; `more`
// is what the last fetch left after its records (not a flag).
void ls_get_all_products(handle_t h, ls_get_all_products_op::args& a);
void ls_get_products(handle_t h, ls_get_products_op::args& a);
void ls_get_all_products_10(handle_t h, ls_get_all_products_10_op::args& a);
void ls_get_products_10(handle_t h, ls_get_products_10_op::args& a);

}  // namespace tally
