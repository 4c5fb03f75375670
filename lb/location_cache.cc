/*
 * Keeps in memory the entries that one lookup at the broker returned for an object, type and
 * interface key, and lets callers walk them by handle. A fill asks the broker and grows the entry
 * vector while each answer fills the room. It then stores this host's leading servers and then the
 * rest, each group shuffled from the transaction-id clock, all under one stamp. Handles carry
 * cache, index and stamp, so a refill that rewrites or drops their slot makes them stale. Every
 * public call runs inside guarded, and a cache must be created before anything else.
 */
#include "lb/location_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/faults.h"
#include "rpc/handle.h"
#include "timeutil/timeutil.h"

namespace tally {

namespace {

struct lbcm_key {
    uuid_t object, type, interface;
};

// A nil wanted id matches any id, so a key of all nils matches every entry.
bool matches(const uuid_t& wanted, const uuid_t& id) { return wanted == uuid::nil || wanted == id; }

bool matches(const lbcm_key& key, const lb_entry_t& e)
{
    return matches(key.object, e.object) && matches(key.type, e.type) &&
           matches(key.interface, e.interface);
}

// Faults of this module (0x0012xxxx, whatever bit 31) belong to the caller's handler.
bool passed_on(status_t status) { return (status & 0x7FFF0000) == 0x00120000; }

// Runs one operation: a fault raised inside becomes its status.
template <class Body>
void guarded(status_t& status, Body&& body)
{
    // Starts at ok, so a body that sets nothing reports success.
    status = status_ok;
    // A bad_alloc is caught inside the fault scope, so it only sets lbcm_cant_allocate and raised
    // stays ok.
    const status_t raised = pfm::catch_faults([&] {
        try {
            body();
        } catch (const std::bad_alloc&) {
            status = lbcm_cant_allocate;
        }
    });
    if (raised == status_ok) return;
    // The mask drops bit 31 and keeps the module field: 0x80120005 and 0x00120005 both give
    // 0x00120000, so they are raised again to the caller's handler instead of becoming the status.
    if (passed_on(raised)) pfm::signal(raised);
    // Any other fault overwrites whatever status the body had set.
    status = raised;
}

bool usable(const lbcm_cache* cache, status_t& status)
{
    // A null cache, as in a default handle, gives lbcm_cant_open; a cache whose check word differs
    // gives lbcm_id_mismatch.
    if (!cache) {
        status = lbcm_cant_open;
        return false;
    }
    if (cache->check != lbcm_check_word) {
        status = lbcm_id_mismatch;
        return false;
    }
    return true;
}

// The handle still names the entry it was made for: not refilled since, and in use.
bool current(const lbcm_cache* cache, const lbcm_entry_handle& h)
{
    // The index test catches refills that stored fewer entries. The stamp test catches a slot
    // rewritten by a later fill or add, each of which takes a fresh stamp from get_trans_id.
    return h.cache == cache && h.index < cache->count && cache->entries[h.index].stamp == h.stamp;
}

lbcm_entry* entry_of(const lbcm_entry_handle& h, status_t& status)
{
    if (!usable(h.cache, status)) return nullptr;
    if (!current(h.cache, h)) {
        status = lbcm_invalid_handle;
        return nullptr;
    }
    return &h.cache->entries[h.index];
}

void enlarge(lbcm_cache& cache)
{
    // Only the maximum and the vector grow; count and the stored entries stay, so handles into
    // them stay current.
    cache.attributes.max_entries = lbcm_enlarged(cache.attributes.max_entries);
    cache.entries.resize(cache.attributes.max_entries);
}

// Looks the key up at the network's broker for as many entries as the cache has room for;
// a result that fills the room may have been cut, so the cache grows and asks again.
std::vector<lb_entry_t> look_up(lbcm_cache& cache, const lbcm_key& key, status_t& status)
{
    // A full cache would offer no room, so it grows first and the first ask has room for at least
    // one entry.
    if (cache.count == cache.attributes.max_entries) enlarge(cache);
    std::vector<lb_entry_t> found;
    std::uint32_t count = 0;
    for (;;) {
        // Room counts only the slots after count. add_entries therefore appends, and refresh,
        // having set count to 0, uses the whole vector.
        const std::uint32_t room = cache.attributes.max_entries - cache.count;
        found.assign(room, lb_entry_t{});
        std::uint32_t lookup_handle = 0;
        cache.broker.lookup(key.object, key.type, key.interface, nullptr, lookup_handle, room,
                            count, found.data(), status);
        // Each retry asks again from the start into a fresh buffer, so no earlier answer is kept
        // twice. Example: 200 entries at a maximum of 128 ask for 128, then 170, then 226, and
        // stop at 200.
        if (count != room) break;
        enlarge(cache);
    }
    // On failure the broker's count decides how much is kept; the status is that of the last ask.
    found.resize(std::min<std::size_t>(count, found.size()));
    return found;
}

const lb_host_address* host_in(const std::vector<lb_host_address>& hosts, std::uint32_t family)
{
    // The first of this host's addresses in that family, if any.
    for (const lb_host_address& h : hosts)
        if (h.family() == family) return &h;
    return nullptr;
}

// Where this host's servers end: the leading entries at this host's address, passing over
// entries of families this host has no address in.
std::size_t local_run(const std::vector<lb_entry_t>& found,
                      const std::vector<lb_host_address>& hosts)
{
    // Example: entries at this host, an IPX entry, this host, another host, this host give a run
    // of 3. The IPX entry has no host address here and is passed over, the other host ends the
    // run, and the last local entry falls among the others.
    std::size_t end = 0;
    for (const lb_entry_t& e : found) {
        const lb_host_address* host = host_in(hosts, e.address.family);
        if (host && !lb_entry_is_at(e, *host)) break;
        ++end;
    }
    return end;
}

// Fills the cache from position `from` with what the broker has for the key: this host's
// servers first, each group in an order drawn from the clock.  Returns the position after
// the last entry stored (`from` when the fill failed).
std::uint32_t fill(lbcm_cache& cache, const lbcm_key& key, std::uint32_t from, status_t& status)
{
    std::vector<lb_entry_t> found = look_up(cache, key, status);
    // lb_not_registered and an empty ok answer both mean no server; other failures keep the
    // broker's status.
    if (status == lb_not_registered || (status == status_ok && found.empty())) {
        status = lbcm_no_servers;
        return from;
    }
    if (status != status_ok) return from;
    // Asked once and kept even when empty, so a host without addresses answers lbcm_no_families on
    // every later fill without asking again.
    if (!cache.host_addresses) cache.host_addresses = lb_host_addresses(cache.broker.my_netaddr);
    const std::vector<lb_host_address>& hosts = *cache.host_addresses;
    if (hosts.empty()) {
        status = lbcm_no_families;
        return from;
    }

    // One stamp for the whole fill is what lets handles from an earlier fill be told apart.
    const double stamp = get_trans_id();
    const auto local_end = found.begin() + std::ptrdiff_t(local_run(found, hosts));
    std::uint32_t p = from;
    // Each group is a copy, so erasing from it leaves found alone; the local group is emptied into
    // the cache before the others.
    for (std::vector<lb_entry_t> group : {std::vector<lb_entry_t>(found.begin(), local_end),
                                          std::vector<lb_entry_t>(local_end, found.end())}) {
        while (!group.empty()) {
            // Picks without replacement at a position drawn from the clock's transaction id, so
            // the order depends on when the fill runs.
            const auto r = std::ptrdiff_t(std::uint64_t(get_trans_id()) % group.size());
            const lb_entry_t taken = group[std::size_t(r)];
            group.erase(group.begin() + r);
            // Entries of a family this host has no address in are dropped, not stored.
            if (!host_in(hosts, taken.address.family)) continue;
            // p stays below max_entries because look_up returned at most the room past from.
            cache.entries[p] = {stamp, lbcm_valid, p, taken};
            ++p;
        }
    }
    // p is from plus the entries kept, which may be fewer than found.
    return p;
}

bool latency_running(const lbcm_cache& cache, std::int64_t now)
{
    // A latency of 0 never blocks; the period counts from last_fill in whole seconds.
    return now < cache.last_fill + std::int64_t(cache.attributes.latency);
}

void walk(lbcm_cache* cache, const lbcm_key& key, bool from_start, bool valid_only,
          lbcm_entry_handle& entry, status_t& status)
{
    guarded(status, [&] {
        if (!usable(cache, status)) return;
        std::uint32_t start = 0;
        bool renewed = false;
        if (!from_start) {
            // A stale handle restarts the walk at 0, and the match found comes back as
            // lbcm_invalid_handle with the renewed handle. If nothing matches, the answer is
            // lbcm_entry_not_found and the handle is left as it was.
            renewed = !current(cache, entry);
            if (!renewed) start = entry.index + 1;
        }
        for (std::uint32_t i = start; i < cache->count; ++i) {
            const lbcm_entry& e = cache->entries[i];
            // Invalidated entries still count for the walks that are not valid-only.
            if (!matches(key, e.entry) || (valid_only && e.valid != lbcm_valid)) continue;
            entry = {cache, i, e.stamp};
            status = renewed ? lbcm_invalid_handle : status_ok;
            return;
        }
        status = lbcm_entry_not_found;
    });
}

template <class Use>
void with_entry(const lbcm_entry_handle& h, status_t& status, Use&& use)
{
    guarded(status, [&] {
        if (lbcm_entry* e = entry_of(h, status)) use(*e);
    });
}

}  // namespace

// Example: 3 * 1.33000001 is 3.99, which truncates to 3, so the +1 floor gives 4; 0 gives 1.
std::uint32_t lbcm_enlarged(std::uint32_t max_entries)
{
    // The factor's 0.33 is a float, as it always was: 128 * 1.33000001 gives 170.
    const auto grown = static_cast<std::uint32_t>(double(max_entries) * (double(0.33f) + 1.0));
    return std::max(grown, max_entries + 1);
}

std::unique_ptr<lbcm_cache> lbcm_create_cache(const uuid_t& id, const char*, const uuid_t& object,
                                              const uuid_t& type, const uuid_t& interface,
                                              const lbcm_attributes& attributes, status_t& status,
                                              lbcm_broker broker)
{
    std::unique_ptr<lbcm_cache> cache;
    guarded(status, [&] {
        auto made = std::make_unique<lbcm_cache>();
        made->id = id;
        made->object = object;
        made->type = type;
        made->interface = interface;
        made->attributes = attributes;
        made->entries.resize(attributes.max_entries);
        made->broker = std::move(broker);
        status_t fill_status;
        // The fill starts at 0, so the whole vector is room. Its status is kept apart because most
        // failures are folded into lbcm_no_servers below.
        made->count = fill(*made, {object, type, interface}, 0, fill_status);
        // Set even when the fill failed, so a refresh must still wait out the latency.
        made->last_fill = clock::seconds();
        // Only rpc_comm_failure survives. A broker failure such as lb_server_unavailable, and a
        // host without address families, both report lbcm_no_servers.
        if (made->count > 0)
            status = status_ok;
        else
            status = fill_status == rpc_comm_failure ? rpc_comm_failure : lbcm_no_servers;
        // Moved out last: a fault raised before this unwinds past it, and the caller gets null.
        cache = std::move(made);
    });
    return cache;
}

void lbcm_refresh_cache(lbcm_cache* cache, status_t& status)
{
    guarded(status, [&] {
        if (!usable(cache, status)) return;
        const std::int64_t now = clock::seconds();
        if (latency_running(*cache, now)) {
            status = lbcm_latency_not_expired;
            return;
        }
        // The latency restarts with the attempt, whether it succeeds or not.
        cache->last_fill = now;
        // Emptying first makes look_up offer the whole vector. If the fill fails, the cache stays
        // empty and every earlier handle is stale by index or stamp.
        cache->count = 0;
        cache->count = fill(*cache, {cache->object, cache->type, cache->interface}, 0, status);
        // A fill that dropped every entry for its family returns ok with nothing stored.
        if (status == status_ok && cache->count == 0) status = lbcm_no_servers;
    });
}

void lbcm_get_first_valid_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                                const uuid_t& interface, lbcm_entry_handle& entry, status_t& status)
{
    walk(cache, {object, type, interface}, true, true, entry, status);
}

void lbcm_get_next_valid_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                               const uuid_t& interface, lbcm_entry_handle& entry, status_t& status)
{
    walk(cache, {object, type, interface}, false, true, entry, status);
}

void lbcm_get_first_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                          const uuid_t& interface, lbcm_entry_handle& entry, status_t& status)
{
    walk(cache, {object, type, interface}, true, false, entry, status);
}

void lbcm_get_next_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                         const uuid_t& interface, lbcm_entry_handle& entry, status_t& status)
{
    walk(cache, {object, type, interface}, false, false, entry, status);
}

void lbcm_get_lb_entry_data(const lbcm_entry_handle& entry, lb_entry_t& data, status_t& status)
{
    with_entry(entry, status, [&](const lbcm_entry& e) { data = e.entry; });
}

void lbcm_get_entry_addr(const lbcm_entry_handle& entry, socket_addr_t& addr, std::uint32_t& length,
                         status_t& status)
{
    with_entry(entry, status, [&](const lbcm_entry& e) {
        addr = e.entry.address;
        length = e.entry.address_length;
    });
}

void lbcm_set_binding(handle_t binding, const lbcm_entry_handle& entry, status_t& status)
{
    with_entry(entry, status, [&](const lbcm_entry& e) {
        // When the handle holds, the status is the one rpc::set_binding sets.
        rpc::set_binding(binding, e.entry.address, e.entry.address_length, status);
    });
}

void lbcm_validate_entry(const lbcm_entry_handle& entry, status_t& status)
{
    with_entry(entry, status, [](lbcm_entry& e) { e.valid = lbcm_valid; });
}

void lbcm_invalidate_entry(const lbcm_entry_handle& entry, status_t& status)
{
    with_entry(entry, status, [](lbcm_entry& e) { e.valid = 0; });
}

bool lbcm_is_valid_entry(const lbcm_entry_handle& entry, status_t& status)
{
    bool valid = false;
    with_entry(entry, status, [&](const lbcm_entry& e) { valid = e.valid == lbcm_valid; });
    return valid;
}

void lbcm_add_entry(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                    const uuid_t& interface, const socket_addr_t& addr, std::uint32_t addr_length,
                    const char* annotation, std::uint32_t annotation_length, status_t& status)
{
    guarded(status, [&] {
        if (!usable(cache, status)) return;
        // This path never grows the cache; only broker fills do.
        if (cache->count == cache->attributes.max_entries) {
            status = lbcm_cache_full;
            return;
        }
        lbcm_entry& e = cache->entries[cache->count];
        // A fresh stamp and a cleared lb_entry_t: flags stay 0, and annotation bytes past the
        // copied length stay zero.
        e = {get_trans_id(), lbcm_valid, cache->count, {}};
        e.entry.object = object;
        e.entry.type = type;
        e.entry.interface = interface;
        // At most the size of the annotation array is copied.
        std::memcpy(e.entry.annotation, annotation,
                    std::min<std::size_t>(annotation_length, sizeof e.entry.annotation));
        e.entry.address_length = addr_length;
        e.entry.address = addr;
        ++cache->count;
    });
}

void lbcm_add_entries(lbcm_cache* cache, const uuid_t& object, const uuid_t& type,
                      const uuid_t& interface, status_t& status)
{
    guarded(status, [&] {
        if (!usable(cache, status)) return;
        const bool empty = cache->count == 0;
        const std::int64_t now = clock::seconds();
        // Only an empty cache waits for the latency; a cache that has entries appends at once.
        if (empty && latency_running(*cache, now)) {
            status = lbcm_latency_not_expired;
            return;
        }
        // Appends from count; look_up may enlarge a full cache to make room.
        const std::uint32_t end = fill(*cache, {object, type, interface}, cache->count, status);
        if (status != status_ok) {
            // Any failure, including lbcm_no_servers, empties the whole cache, not only the new
            // part.
            cache->count = 0;
            return;
        }
        cache->count = end;
        // Filling an empty cache counts as a fill and restarts the latency.
        if (empty) cache->last_fill = now;
    });
}

void lbcm_get_attributes(const lbcm_cache* cache, lbcm_attributes& attributes, status_t& status)
{
    guarded(status, [&] {
        // max_entries includes any enlargement made by fills.
        if (usable(cache, status)) attributes = cache->attributes;
    });
}

}  // namespace tally
