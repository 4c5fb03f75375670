// The current-usage file's segments and its index of live entries, for the module's own
// sources (grants and reconciliation).  Not for other modules.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "licdb/records.h"

namespace tally {

// Whether the chain goes on past its sound segments: a walk of the whole file fails.
bool cur_chain_broken();

// The live entries of one product (all versions) in entry order, with their transaction ids.
struct live_grant {
    std::uint32_t entry_num;
    double trans_id;
};
std::vector<live_grant> live_grants_of_product(const uuid_t& vendor_id, std::uint32_t prod_id);

// The live entries of one vendor, in entry order.
std::vector<std::uint32_t> live_entries_of_vendor(const uuid_t& vendor_id);

// Frees the slots of these entries (ascending, each in a sound segment), writing each
// changed segment's header and bitmap once.  Free slots stay as they are.
void free_entries(std::span<const std::uint32_t> entries);

}  // namespace tally
