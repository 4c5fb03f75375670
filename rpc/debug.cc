#include "rpc/debug.h"

namespace tally {

std::uint8_t rpc__debug = 0;

}  // namespace tally
