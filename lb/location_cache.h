// The location cache: the servers that one lookup at the network's broker found, kept in
// memory so that a search by host name can walk them many times without asking the broker.
// It is refilled only once its latency period has passed, lists this host's servers first
// and the others in a shuffled order, and hands out entry handles that notice a refill.
//
// Every operation reports through its status: the lbcm_* values of base/status.h, or the
// status of a fault raised meanwhile (faults of module 0x0012 are passed on instead).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lb/host_view.h"
#include "rpc/interface.h"

namespace tally {

struct lbcm_attributes {
    std::uint32_t max_entries = 0;
    std::uint32_t latency = 0;  // seconds between fills from the broker
};

// Where a cache's fills go: the network's broker and this host's addresses.
struct lbcm_broker {
    lb_lookup_fn lookup = lb::lookup_range;
    lb_my_netaddr_fn my_netaddr = socket::inq_my_netaddr;
};

constexpr std::uint32_t lbcm_check_word = 0x12345678;
constexpr std::uint8_t lbcm_valid = 255;

struct lbcm_entry {
    double stamp = 0;  // of the fill (or add) that stored it
    std::uint8_t valid = 0;
    std::uint32_t index = 0;
    lb_entry_t entry;
};

struct lbcm_cache {
    std::uint32_t check = lbcm_check_word;
    uuid_t id;
    std::uint32_t version = 1;
    std::uint32_t count = 0;
    uuid_t object, type, interface;  // the key of the fills
    std::int64_t last_fill = 0;      // seconds
    lbcm_attributes attributes;
    std::vector<lbcm_entry> entries;  // attributes.max_entries of them, count in use
    lbcm_broker broker;
    // Found at the first fill.
    std::optional<std::vector<lb_host_address>> host_addresses;

    lbcm_cache() = default;
    lbcm_cache(const lbcm_cache&) = delete;
    lbcm_cache& operator=(const lbcm_cache&) = delete;
    ~lbcm_cache() { check = 0; }
};

// Names one entry of one fill: stale once the entry was filled again.
struct lbcm_entry_handle {
    lbcm_cache* cache = nullptr;
    std::uint32_t index = 0;
    double stamp = 0;
};

// The file name is accepted and not used: the cache lives in memory.  The cache comes back
// unless memory ran out, also when the broker had no entry ("No servers found").
std::unique_ptr<lbcm_cache> lbcm_create_cache(const uuid_t& id, const char* file_name,
                                              const uuid_t& object, const uuid_t& type,
                                              const uuid_t& interface,
                                              const lbcm_attributes& attributes, status_t& status,
                                              lbcm_broker broker = {});
void lbcm_refresh_cache(lbcm_cache* cache, status_t& status);

// Walks over the entries that match object, type and interface (nil matches any); the
// *_valid_* walks pass over invalidated entries.  A next-walk from a stale handle starts
// again at the first entry and answers lbcm_invalid_handle with the renewed handle.
void lbcm_get_first_valid_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                                const uuid_t& interface, lbcm_entry_handle& entry,
                                status_t& status);
void lbcm_get_next_valid_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                               const uuid_t& interface, lbcm_entry_handle& entry, status_t& status);
void lbcm_get_first_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                          const uuid_t& interface, lbcm_entry_handle& entry, status_t& status);
void lbcm_get_next_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                         const uuid_t& interface, lbcm_entry_handle& entry, status_t& status);

// A stale handle gives lbcm_invalid_handle and nothing else happens.
void lbcm_get_lb_entry_data(const lbcm_entry_handle& entry, lb_entry_t& data, status_t& status);
void lbcm_get_entry_addr(const lbcm_entry_handle& entry, socket_addr_t& addr, std::uint32_t& length,
                         status_t& status);
void lbcm_set_binding(handle_t binding, const lbcm_entry_handle& entry, status_t& status);
void lbcm_validate_entry(const lbcm_entry_handle& entry, status_t& status);
void lbcm_invalidate_entry(const lbcm_entry_handle& entry, status_t& status);
bool lbcm_is_valid_entry(const lbcm_entry_handle& entry, status_t& status);

void lbcm_add_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                    const uuid_t& interface, const socket_addr_t& addr, std::uint32_t addr_length,
                    const char* annotation, std::uint32_t annotation_length, status_t& status);
// Appends what the broker has for this key; an empty cache only once the latency has passed.
void lbcm_add_entries(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                      const uuid_t& interface, status_t& status);
void lbcm_get_attributes(const lbcm_cache* cache, lbcm_attributes& attributes, status_t& status);

// The maximum a full cache grows to: 128 becomes 170, and always at least one more.
std::uint32_t lbcm_enlarged(std::uint32_t max_entries);

}  // namespace tally
