// Diagnostics of the RPC runtime: the -z lines, fatal program errors, and the switches that
// turn them (and the lossy test mode) on.
#pragma once

#include <cstdint>

namespace tally {

namespace rpc {
// Non-zero turns on the runtime's diagnostic lines.
extern std::uint8_t debug;
// Non-zero makes rpc::sendto drop, stash and resend packets at random (a test mode).
extern std::uint8_t lossy;

// Formats and writes to standard error.  Diagnostics begin with the reporting routine's name
// in parentheses: rpc::printf("(rpc::sar) Too many pings...signaling\n").
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A broken invariant of the runtime: writes
// (rpc) *** FATAL ERROR "text" at file\line ***
// and aborts the process.
[[noreturn]] void die(const char* text, const char* source_file, int line);
}  // namespace rpc

}  // namespace tally
