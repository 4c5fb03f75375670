// Debug output of the RPC runtime (-z).
#pragma once

#include <cstdint>

namespace tally {

// Non-zero turns on the runtime's diagnostic lines.
extern std::uint8_t rpc__debug;

}  // namespace tally
