// The one clock of the process.  Every time stamp, transaction id, UUID and timer of the
// server reads it, so that a test can move time instead of sleeping.
#pragma once

#include <cstdint>

namespace tally {

struct clock_time {
    std::int64_t sec;   // seconds since 1970-01-01 00:00:00 UTC
    std::int32_t usec;  // 0..999999
};

namespace clock {
// The wall clock, as moved by the test hooks below.
clock_time now();

// Seconds of clock::now().
std::int64_t seconds();

// Test hooks: shift the clock by a number of seconds (adds up), or stop it at a fixed
// instant that then only moves by clock::advance; clock::reset returns to the real clock.
void advance(std::int64_t seconds, std::int32_t usec = 0);
void freeze(clock_time at);
void reset();
}  // namespace clock

}  // namespace tally
