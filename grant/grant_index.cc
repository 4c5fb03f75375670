#include "grant/grant_index.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace tally {

namespace {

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

std::uint32_t share_class(std::int32_t mask)
{
    return std::uint32_t(mask) & 0xF;
}

std::uint64_t deadline(const grant_index::grant& g)
{
    return std::uint64_t(g.check_time) + g.check_interval;
}

}  // namespace

void grant_index::add_front(grant_node* node, const lic_entry_t& entry)
{
    add(node, entry, ++front_seq_);
}

void grant_index::add_back(grant_node* node, const lic_entry_t& entry)
{
    add(node, entry, --back_seq_);
}

void grant_index::add(grant_node* node, const lic_entry_t& entry, std::int64_t seq)
{
    remove(entry.entry_num);  // a slot is one grant at a time
    grant g;
    g.node = node;
    g.seq = seq;
    std::memcpy(g.version.data(), entry.version, g.version.size());
    g.version.back() = '\0';
    g.num_granted = entry.num_granted;
    g.check_time = entry.check_time;
    g.check_interval = entry.check_interval;
    version_grants& v = versions_[g.version];
    if (entry.mask != 0) {
        g.share_key = share_key(share_class(entry.mask), entry);
        v.shared[g.share_key][g.num_granted].insert(entry.entry_num);
        ++v.class_count[share_class(entry.mask)];
    }
    index_times(v, g, entry.entry_num);
    grants_[entry.entry_num] = std::move(g);
}

void grant_index::index_times(version_grants& v, const grant& g, std::uint32_t entry_num)
{
    v.by_deadline.emplace(deadline(g), entry_num);
    v.by_check_time.emplace(g.check_time, entry_num);
}

void grant_index::unindex_times(version_grants& v, const grant& g, std::uint32_t entry_num)
{
    v.by_deadline.erase({deadline(g), entry_num});
    v.by_check_time.erase({g.check_time, entry_num});
}

void grant_index::remove(std::uint32_t entry_num)
{
    auto it = grants_.find(entry_num);
    if (it == grants_.end()) return;
    const grant& g = it->second;
    auto vit = versions_.find(g.version);
    version_grants& v = vit->second;
    unindex_times(v, g, entry_num);
    if (!g.share_key.empty()) {
        --v.class_count[std::uint8_t(g.share_key[0])];
        auto s = v.shared.find(g.share_key);
        auto t = s->second.find(g.num_granted);
        t->second.erase(entry_num);
        if (t->second.empty()) s->second.erase(t);
        if (s->second.empty()) v.shared.erase(s);
    }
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
    version_grants& v = versions_.find(g.version)->second;
    unindex_times(v, g, entry_num);
    g.check_time = check_time;
    g.check_interval = check_interval;
    index_times(v, g, entry_num);
}

std::vector<grant_node*> grant_index::stale(const version_text& version, time_stamp_t now) const
{
    std::vector<const grant*> found;
    auto vit = versions_.find(version);
    if (vit != versions_.end()) {
        const version_grants& v = vit->second;
        // Checked in at or before now: stale once the deadline has passed.
        for (auto& [when, n] : v.by_deadline) {
            if (when >= now) break;
            found.push_back(&grants_.at(n));
        }
        // Checked in after now: the unsigned difference decides.
        for (auto it = v.by_check_time.rbegin(); it != v.by_check_time.rend(); ++it) {
            if (it->first <= now) break;
            const grant& g = grants_.at(it->second);
            if (grant_stale(g.check_time, g.check_interval, now)) found.push_back(&g);
        }
    }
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
        auto s = v.shared.find(share_key(c, identity));
        if (s == v.shared.end()) continue;
        for (auto t = s->second.lower_bound(nlics); t != s->second.end(); ++t) {
            const std::uint32_t n = *t->second.begin();
            if (!first || n < *first) first = n;
        }
    }
    return first;
}

}  // namespace tally
