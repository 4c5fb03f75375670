// The binding handle that every license manager takes first.  The RPC runtime's interface
// header (rpc/rpc_if.h) declares the same type; this forward declaration lets the managers
// and their in-process tests do without the runtime, which they never touch: a manager does
// not look at its handle, and tests pass a null one.
#pragma once

namespace tally {

struct rpc_handle_t;
using handle_t = rpc_handle_t*;

}  // namespace tally
