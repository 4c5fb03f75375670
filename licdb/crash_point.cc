/*
 * Holds at most one armed crash site; crash_point exits only when its site matches.
 */
#include "licdb/crash_point.h"

#include <unistd.h>

#include <optional>

namespace tally {

namespace {
// Empty when disarmed, so every crash_point call returns.
std::optional<crash_site> armed;
}

void crash_point(crash_site site)
{
    if (armed == site) _exit(crash_exit_code);
}

void arm_crash_point(crash_site site) { armed = site; }
void disarm_crash_point() { armed.reset(); }

}  // namespace tally
