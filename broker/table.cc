/*
 * Keeps the broker table in two maps that must change together: by_seq_ holds each entry under its
 * sequence number in insertion order, and seq_by_key_ maps a registration's key to that number.
 * Insert and remove find an entry through its key, lookup walks by_seq_ onward from a handle, and
 * clear empties both maps and restarts the numbering.
 */
#include "broker/table.h"

#include <algorithm>
#include <cstring>

namespace tally {

namespace {

// A nil wanted id matches every id.
bool matches(const uuid_t& wanted, const uuid_t& id) { return wanted == uuid::nil || wanted == id; }

}  // namespace

// Key layout: three 16-byte ids (48 bytes), then 4 bytes of length, then that many address bytes,
// family in the first 2 and data after it. Bytes past the length stay zero from key{}, so with
// length 8 only the family and the first 6 data bytes count.
broker_table::entry_key broker_table::key_of(const lb_entry& entry)
{
    entry_key key{};
    std::size_t at = 0;
    for (const uuid_t* id : {&entry.object, &entry.type, &entry.interface}) {
        const auto bytes = uuid::bytes(*id);
        std::memcpy(&key[at], bytes.data(), bytes.size());
        at += bytes.size();
    }
    // Remove passes entries through here without the length check of insert, and the clamp keeps
    // the copy inside the 16-byte buffer. Because the length is part of the key, the same bytes
    // under two lengths are two registrations.
    const std::uint32_t length = std::min(entry.address_length, socket_addr_size);
    std::memcpy(&key[at], &length, sizeof length);
    at += sizeof length;
    // Family, then only the meaningful bytes: what lies past the length is not compared.
    std::uint8_t address[socket_addr_size] = {};
    std::memcpy(address, &entry.address.family, sizeof entry.address.family);
    std::memcpy(address + 2, entry.address.data, sizeof entry.address.data);
    std::memcpy(&key[at], address, length);
    return key;
}

status_t broker_table::insert(const lb_entry& entry, broker_roles roles)
{
    // An address longer than its field is no address: the file would not take it back.
    if (entry.address_length > socket_addr_size) return lb_bad_entry;
    const entry_key key = key_of(entry);
    // A known key keeps its sequence number: the entry is overwritten and the roles are added, so
    // its place in entries() and in paged lookups does not move.
    if (const auto found = seq_by_key_.find(key); found != seq_by_key_.end()) {
        held_entry& held = by_seq_[found->second];
        held.entry = entry;
        held.roles |= roles;
        return status_ok;
    }
    // The limit is checked only for new keys, so a replacement fits even in a full table.
    if (by_seq_.size() >= broker_max_entries || next_seq_ == 0) return lb_update_failed;
    by_seq_.emplace(next_seq_, held_entry{entry, roles});
    seq_by_key_.emplace(key, next_seq_);
    ++next_seq_;  // wraps to 0 only after 2^32 - 1 inserts; then the table refuses more
    return status_ok;
}

status_t broker_table::remove(const lb_entry& entry, broker_roles roles)
{
    const auto found = seq_by_key_.find(key_of(entry));
    if (found == seq_by_key_.end()) return lb_not_registered;
    held_entry& held = by_seq_[found->second];
    // When none of the asked roles hold the entry, nothing changes; for example, removing a
    // role_glb-only entry with role_llb.
    if ((held.roles & roles) == 0) return lb_not_registered;
    // Only the asked bits are cleared; the entry leaves both maps once no bit remains.
    held.roles &= broker_roles(~roles);
    if (held.roles == 0) {
        by_seq_.erase(found->second);
        seq_by_key_.erase(found);
    }
    return status_ok;
}

lb_lookup_result broker_table::lookup(broker_roles roles, const uuid_t& object, const uuid_t& type,
                                      const uuid_t& interface, std::uint32_t handle,
                                      std::uint32_t max, status_t& status) const
{
    lb_lookup_result result;
    // lower_bound gives the first sequence number not below the handle, so handle 0 starts at the
    // beginning, and a handle whose entry has since been removed goes on with the next higher one.
    auto it = by_seq_.lower_bound(handle);
    for (; it != by_seq_.end(); ++it) {
        const lb_entry& e = it->second.entry;
        if ((it->second.roles & roles) == 0 || !matches(object, e.object) ||
            !matches(type, e.type) || !matches(interface, e.interface))
            continue;
        // The first match past `max` supplies next_handle; when the walk runs out instead,
        // next_handle stays 0, so a page ending on the last match needs no extra empty call.
        if (result.entries.size() >= max) {
            result.next_handle = it->first;
            break;
        }
        result.entries.push_back(e);
    }
    status = result.entries.empty() ? lb_not_registered : status_ok;
    return result;
}

std::vector<held_entry> broker_table::entries() const
{
    std::vector<held_entry> all;
    all.reserve(by_seq_.size());
    for (const auto& [seq, held] : by_seq_) all.push_back(held);
    return all;
}

void broker_table::clear()
{
    by_seq_.clear();
    seq_by_key_.clear();
    // Numbering restarts at 1 because 0 is the start handle.
    next_seq_ = 1;
}

}  // namespace tally
