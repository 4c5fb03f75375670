/*
 * Out-of-line helpers of run.h: the ls10 version key, the fatal out-of-memory path and the two
 * stamps each reply carries.
 */
#include "managers/run.h"

#include <cstring>

#include "log/log.h"
#include "timeutil/timeutil.h"

namespace tally {

version_text ls10_version(const char (&version)[9])
{
    version_text v{};
    // strnlen stops at 9, so an unterminated field is read no further.
    std::memcpy(v.data(), version, strnlen(version, sizeof version));
    return v;
}

void grant_out_of_memory()
{
    log_fatal_error("malloc() ran out of memory");
    pfm::signal(ls_fatal_error);
}

double reply_check_value() { return tly_time_stamp(); }

std::uint32_t reply_date_info() { return tly_date_stamp(); }

}  // namespace tally
