// The server's license totals, as administrators ask for them.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace tally {

// The licenses of the database's concurrent-use records: those of the built-in vendor's
// product 1, and all the others.
struct license_totals {
    std::uint32_t builtin = 0;
    std::uint32_t others = 0;
};

// Adds the database's totals to `totals`, 32 records at a time (what was counted stays
// counted when a read fails or faults).  The status is that of the last read.
void count_licenses(license_totals& totals, status_t& status);

}  // namespace tally
