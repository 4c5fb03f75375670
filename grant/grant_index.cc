/*
 * Keeps, for each entry number, a copy of the grant's list node, version, tokens, timing and share
 * key, and for each version two derived indexes: a set ordered by deadline for reclaiming, and a
 * map from share key to token count to entry numbers for joining. add and remove keep grants_ and
 * both version indexes in step, and remove drops a version once its last grant goes. Sequence
 * numbers from add_front and add_back let stale return grants in list order without walking the
 * list. checked_in and stale may re-place a grant in by_deadline, while first_shareable only
 * reads.
 */
#include "grant/grant_index.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace tally {

namespace {

// Appends at most N bytes of a fixed-width field, stopping at its first NUL, then a NUL separator,
// so field boundaries stay distinct: "ab" then "c" and "a" then "bc" give different keys.
template <std::size_t N>
void append_field(std::string& key, const char (&field)[N])
{
    key.append(field, strnlen(field, N));
    key.push_back('\0');
}

// The key under which a grant of this mask is shared: the identity bits it selects, then
// each selected field as stored.  A mask whose low bits select nothing (but which is not 0)
// is shared by every identity.
std::string share_key(std::uint32_t selected, const lic_entry_t& e)
{
    // The first byte holds the class (0 to 15), so keys of different classes never collide, and
    // remove reads the class back from it; class 0 gives a one-byte key that every identity
    // produces.
    std::string key(1, char(selected));
    if (selected & mask_user_name) append_field(key, e.user_name);
    if (selected & mask_client_info1) append_field(key, e.client_info1);
    if (selected & mask_client_info2) append_field(key, e.client_info2);
    if (selected & mask_client_uuid) {
        const auto b = uuid__bytes(e.client_uuid);
        key.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return key;
}

// Only the low four bits select identity fields, so 0x10 and -128 both give class 0.
std::uint32_t share_class(std::int32_t mask) { return std::uint32_t(mask) & 0xF; }

// Summed in 64 bits so a large interval cannot wrap: check_time 4,000,000,000 with interval
// 0xFFFFFFFF gives a deadline above 2^32 rather than a small number.
std::uint64_t deadline(const grant_index::grant& g)
{
    return std::uint64_t(g.check_time) + g.check_interval;
}

}  // namespace

void grant_index::add_front(grant_node* node, const lic_entry_t& entry)
{
    // front_seq_ starts at 0, so front additions get 1, 2, 3 and so on, each above every earlier
    // number.
    add(node, entry, ++front_seq_);
}

void grant_index::add_back(grant_node* node, const lic_entry_t& entry)
{
    // back_seq_ starts at 1, so back additions get 0, -1, -2 and so on, each below every earlier
    // number; front and back numbers never meet.
    add(node, entry, --back_seq_);
}

void grant_index::add(grant_node* node, const lic_entry_t& entry, std::int64_t seq)
{
    remove(entry.entry_num);  // a slot is one grant at a time
    grant g;
    g.node = node;
    g.seq = seq;
    std::memcpy(g.version.data(), entry.version, g.version.size());
    // Forces a terminator into the last byte even when the copied field fills every byte.
    g.version.back() = '\0';
    g.num_granted = entry.num_granted;
    g.check_time = entry.check_time;
    g.check_interval = entry.check_interval;
    version_grants& v = versions_[g.version];
    // Mask 0 gets no share key and no class count, so first_shareable can never return it; it is
    // still placed by deadline for reclaiming.
    if (entry.mask != 0) {
        g.share_key = share_key(share_class(entry.mask), entry);
        v.shared[g.share_key][g.num_granted].insert(entry.entry_num);
        // class_count lets first_shareable skip building keys for classes the version has no
        // grants of.
        ++v.class_count[share_class(entry.mask)];
    }
    index_time(v, g, entry.entry_num);
    grants_[entry.entry_num] = std::move(g);
}

// Deadlines mostly grow with time: the hint makes the common insertion constant.
void grant_index::index_time(version_grants& v, grant& g, std::uint32_t entry_num)
{
    // The stored iterator lets remove and checked_in erase this place later without a search.
    g.by_deadline = v.by_deadline.emplace_hint(v.by_deadline.end(), deadline(g), entry_num);
    // Only ever raised here, so it stays an upper bound; only stale's slow path recomputes it.
    v.latest_check_time = std::max(v.latest_check_time, g.check_time);
}

void grant_index::remove(std::uint32_t entry_num)
{
    auto it = grants_.find(entry_num);
    if (it == grants_.end()) return;
    const grant& g = it->second;
    auto vit = versions_.find(g.version);
    version_grants& v = vit->second;
    v.by_deadline.erase(g.by_deadline);
    if (!g.share_key.empty()) {
        --v.class_count[std::uint8_t(g.share_key[0])];
        auto s = v.shared.find(g.share_key);
        auto t = s->second.find(g.num_granted);
        t->second.erase(entry_num);
        if (t->second.empty()) s->second.erase(t);
        if (s->second.empty()) v.shared.erase(s);
    }
    // Only when no grant of the version remains, and only after both version indexes have been
    // cleared.
    if (v.by_deadline.empty()) versions_.erase(vit);
    grants_.erase(it);
}

const grant_index::grant* grant_index::find(std::uint32_t entry_num) const
{
    auto it = grants_.find(entry_num);
    return it == grants_.end() ? nullptr : &it->second;
}

void grant_index::checked_in(std::uint32_t entry_num, std::uint32_t check_time,
                             std::uint32_t check_interval)
{
    auto it = grants_.find(entry_num);
    if (it == grants_.end()) return;
    grant& g = it->second;
    // The version entry exists for every indexed grant, because remove erases a version only with
    // its last grant.
    version_grants& v = versions_.find(g.version)->second;
    g.check_time = check_time;
    g.check_interval = check_interval;
    v.latest_check_time = std::max(v.latest_check_time, check_time);
    // Only an earlier deadline is re-placed; a later one keeps its smaller old key, which stale
    // meets early and fixes then. For example, a grant placed at 1,000,060 and checked in to
    // 1,000,120 stays at 1,000,060.
    if (deadline(g) < g.by_deadline->first) {
        v.by_deadline.erase(g.by_deadline);
        index_time(v, g, entry_num);
    }
}

std::vector<grant_node*> grant_index::stale(const version_text& version, time_stamp_t now)
{
    std::vector<const grant*> found;
    auto vit = versions_.find(version);
    if (vit != versions_.end()) {
        version_grants& v = vit->second;
        // With every check_time at or before now the unsigned difference cannot wrap, so stale
        // means deadline < now: check_time 999,950 with interval 10 gives 999,960, stale; with 60
        // it gives 1,000,010, fresh.
        if (v.latest_check_time <= now) {
            // Checked in at or before now: stale once the deadline has passed.  A grant
            // placed by an older deadline than its own goes to its place now.
            std::vector<grant*> moved;
            for (auto& [when, n] : v.by_deadline) {
                // A grant's real deadline is never below its key, so every stale grant has a key
                // below now and the walk may stop here.
                if (when >= now) break;
                grant& g = grants_.at(n);
                if (deadline(g) < now)
                    found.push_back(&g);
                else
                    moved.push_back(&g);
            }
            // Re-placed after the walk, because erasing inside the range-for would invalidate it;
            // each new key is at least now, so the next reclaim at this time stops before them.
            for (grant* g : moved) {
                const std::uint32_t n = g->by_deadline->second;
                v.by_deadline.erase(g->by_deadline);
                index_time(v, *g, n);
            }
        } else {
            // Some check-in lies after now: the unsigned difference decides for each grant.
            v.latest_check_time = 0;
            for (auto& [when, n] : v.by_deadline) {
                const grant& g = grants_.at(n);
                if (grant_stale(g.check_time, g.check_interval, now)) found.push_back(&g);
                v.latest_check_time = std::max(v.latest_check_time, g.check_time);
            }
        }
    }
    // Descending seq is list order, front first, because add_front numbers rise and add_back
    // numbers fall.
    std::sort(found.begin(), found.end(),
              [](const grant* a, const grant* b) { return a->seq > b->seq; });
    std::vector<grant_node*> nodes;
    nodes.reserve(found.size());
    for (const grant* g : found) nodes.push_back(g->node);
    return nodes;
}

std::optional<std::uint32_t> grant_index::first_shareable(const version_text& version,
                                                          std::int32_t nlics,
                                                          const lic_entry_t& identity) const
{
    auto vit = versions_.find(version);
    if (vit == versions_.end()) return std::nullopt;
    const version_grants& v = vit->second;
    std::optional<std::uint32_t> first;
    for (std::uint32_t c = 0; c < share_classes; ++c) {
        if (v.class_count[c] == 0) continue;
        // Each populated class builds the identity's key for that class and looks it up exactly.
        auto s = v.shared.find(share_key(c, identity));
        if (s == v.shared.end()) continue;
        // lower_bound keeps token counts of at least nlics; each set's begin is its smallest entry
        // number, and the smallest over all classes and counts wins.
        for (auto t = s->second.lower_bound(nlics); t != s->second.end(); ++t) {
            const std::uint32_t n = *t->second.begin();
            if (!first || n < *first) first = n;
        }
    }
    return first;
}

}  // namespace tally
