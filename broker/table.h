// The broker's table of location entries, in the order they were first inserted.
//
// One table serves both brokers of the process, the host's and the network's, and each entry
// records which of them hold it: a server registers with both, and withdraws from each in
// turn, and each broker answers as if it kept a table of its own.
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

// The brokers that hold an entry, as bits.
using broker_roles = std::uint8_t;
constexpr broker_roles role_llb = 0x1;  // the host's broker
constexpr broker_roles role_glb = 0x2;  // the network's broker
constexpr broker_roles role_any = role_llb | role_glb;

struct held_entry {
    lb_entry entry;
    broker_roles roles = 0;

    friend bool operator==(const held_entry&, const held_entry&) = default;
};

struct lb_lookup_result {
    std::vector<lb_entry> entries;
    std::uint32_t next_handle = 0;  // 0: nothing follows
};

class broker_table {
public:
    // Adds the entry for the brokers of `roles`, or replaces the one of the same object,
    // type, interface and address in its place.  lb_update_failed when the table is full,
    // lb_bad_entry when the address length exceeds the address.
    status_t insert(const lb_entry& entry, broker_roles roles);
    // Takes the entry of the same object, type, interface and address away from the brokers
    // of `roles`; it leaves the table when no broker holds it.  lb_not_registered when none
    // of them holds it.
    status_t remove(const lb_entry& entry, broker_roles roles);
    // Up to `max` entries held by a broker of `roles` that match the three ids (a nil one
    // matches any), from where `handle` says (0: the start); lb_not_registered in `status`
    // when none came back.
    lb_lookup_result lookup(broker_roles roles, const uuid_t& object, const uuid_t& type,
                            const uuid_t& interface, std::uint32_t handle, std::uint32_t max,
                            status_t& status) const;

    // Every entry in table order (what the file keeps).
    std::vector<held_entry> entries() const;
    std::size_t size() const { return by_seq_.size(); }
    void clear();

private:
    // What makes two entries the same registration: the three ids and the meaningful bytes
    // of the address.
    using entry_key = std::array<std::uint8_t, 3 * 16 + 4 + socket_addr_size>;
    static entry_key key_of(const lb_entry& entry);

    std::map<std::uint32_t, held_entry> by_seq_;
    std::map<entry_key, std::uint32_t> seq_by_key_;
    std::uint32_t next_seq_ = 1;  // handle 0 is the start, so no entry has it
};

}  // namespace tally
