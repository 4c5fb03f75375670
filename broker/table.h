// The broker's table of location entries, in the order they were first inserted.
//
// Each entry carries a sequence number that never changes while it stays in the table, and a
// lookup handle is the sequence number to go on from.  A search paged over several calls
// thus neither repeats nor skips an entry that stayed, whatever was inserted or deleted
// between the calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/status.h"
#include "idl/lb.h"

namespace tally {

// The most entries the table holds: the file stays small and a flood of inserts from the
// network cannot grow the process without end.
constexpr std::size_t broker_max_entries = 8192;

struct lb_lookup_result {
    std::vector<lb_entry> entries;
    std::uint32_t next_handle = 0;  // 0: nothing follows
};

class broker_table {
public:
    // Adds the entry, or replaces the one of the same object, type, interface and address
    // in its place.  lb_update_failed when the table is full.
    status_t insert(const lb_entry& entry);
    // Takes out the entry of the same object, type, interface and address; lb_not_registered
    // when there is none.
    status_t remove(const lb_entry& entry);
    // Up to `max` entries matching the three ids (a nil one matches any), from where
    // `handle` says (0: the start); lb_not_registered in `status` when none came back.
    lb_lookup_result lookup(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                            std::uint32_t handle, std::uint32_t max, status_t& status) const;

    // Every entry in table order (what the file keeps).
    std::vector<lb_entry> entries() const;
    std::size_t size() const { return by_seq_.size(); }
    void clear();

private:
    // What makes two entries the same registration: the three ids and the meaningful bytes
    // of the address.
    using entry_key = std::array<std::uint8_t, 3 * 16 + 4 + socket_addr_size>;
    static entry_key key_of(const lb_entry& entry);

    std::map<std::uint32_t, lb_entry> by_seq_;
    std::map<entry_key, std::uint32_t> seq_by_key_;
    std::uint32_t next_seq_ = 1;  // handle 0 is the start, so no entry has it
};

}  // namespace tally
