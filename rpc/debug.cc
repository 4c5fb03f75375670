/*
 * Implements the runtime's diagnostic output and its fatal-error exit. rpc::printf formats each
 * message into a fixed buffer and writes it to standard error. rpc::die reports through
 * rpc::printf and then aborts.
 */
#include "rpc/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tally {

std::uint8_t rpc::debug = 0;
std::uint8_t rpc::lossy = 0;

void rpc::printf(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fputs(line, stderr);
}

void rpc::die(const char* text, const char* source_file, int line)
{
    // Only the part after the last '/' is printed, so the report reads "fragments.cc\<line>"
    // whatever path the build used.
    const char* slash = std::strrchr(source_file, '/');
    const char* name = slash ? slash + 1 : source_file;
    rpc::printf("(rpc) *** FATAL ERROR \"%s\" at %s\\%d ***\n", text, name, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tally
