/*
 * Keeps one process-wide clock state. When frozen, now returns the stored instant; otherwise it
 * returns the system time plus an offset that advance adds up. reset brings back the real clock.
 */
#include "base/clock.h"

#include <sys/time.h>

namespace tally {

namespace {

struct clock_state {
    bool frozen = false;
    clock_time frozen_at{0, 0};
    std::int64_t offset_usec = 0;  // added to the real clock when not frozen
};
clock_state state;

constexpr std::int64_t usec_per_sec = 1000000;

// Floors toward minus infinity so that usec stays within 0..999999: -1500000 gives sec -1 and rest
// -500000, which becomes {-2, 500000}.
clock_time from_usec(std::int64_t usec)
{
    std::int64_t sec = usec / usec_per_sec;
    std::int64_t rest = usec % usec_per_sec;
    if (rest < 0) {
        rest += usec_per_sec;
        sec -= 1;
    }
    return {sec, std::int32_t(rest)};
}

std::int64_t to_usec(clock_time t) { return t.sec * usec_per_sec + t.usec; }

}  // namespace

clock_time clock::now()
{
    if (state.frozen) return state.frozen_at;
    timeval tv;
    gettimeofday(&tv, nullptr);
    return from_usec(std::int64_t(tv.tv_sec) * usec_per_sec + tv.tv_usec + state.offset_usec);
}

std::int64_t clock::seconds() { return clock::now().sec; }

void clock::advance(std::int64_t seconds, std::int32_t usec)
{
    std::int64_t by = seconds * usec_per_sec + usec;
    // A frozen clock moves its instant, while a running clock moves its offset.
    if (state.frozen)
        state.frozen_at = from_usec(to_usec(state.frozen_at) + by);
    else
        state.offset_usec += by;
}

void clock::freeze(clock_time at)
{
    state.frozen = true;
    state.frozen_at = at;
}

void clock::reset() { state = clock_state{}; }

}  // namespace tally
