#include "base/settings.h"

#include <charconv>
#include <cstdio>

namespace tally {

namespace {
server_settings the_settings;
}

server_settings& settings() { return the_settings; }

void reset_settings() { the_settings = server_settings{}; }

std::optional<std::uint32_t> whole_number(std::string_view word, std::uint32_t max)
{
    std::uint32_t value = 0;
    const char* const end = word.data() + word.size();
    // from_chars takes no sign nor blanks, but reads an empty word as nothing at all.
    const auto [stop, ec] = std::from_chars(word.data(), end, value);
    if (word.empty() || ec != std::errc() || stop != end || value > max) return std::nullopt;
    return value;
}

void trace_entering(const char* name)
{
    if (the_settings.verbose) std::printf("entering: %s()\n", name);
}

void trace_remote_entering(const char* name)
{
    if (the_settings.verbose) std::printf("**** entering: %s() ****\n", name);
}

}  // namespace tally
