#include "base/settings.h"

#include <cstdio>

namespace tally {

namespace {
server_settings the_settings;
}

server_settings& settings() { return the_settings; }

void reset_settings() { the_settings = server_settings{}; }

void trace_entering(const char* name)
{
    if (the_settings.verbose) std::printf("entering: %s()\n", name);
}

void trace_remote_entering(const char* name)
{
    if (the_settings.verbose) std::printf("**** entering: %s() ****\n", name);
}

}  // namespace tally
