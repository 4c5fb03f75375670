#include "grant/live_grants.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "log/log.h"

namespace tally {

namespace {

// Ids that compare equal share a key: both zeros are one id.  NaN equals nothing.
std::uint64_t id_key(double trans_id)
{
    return std::bit_cast<std::uint64_t>(trans_id == 0 ? 0.0 : trans_id);
}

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
        const auto b = uuid::bytes(e.client_uuid);
        key.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return key;
}

std::uint32_t share_class(std::int32_t mask) { return std::uint32_t(mask) & 0xF; }

std::uint64_t deadline(const lic_entry_t& e)
{
    return std::uint64_t(e.check_time) + e.check_interval;
}

}  // namespace

product_grants::~product_grants()
{
    while (head_) {
        live_grant* next = head_->next_;
        delete head_;
        head_ = next;
    }
}

live_grant& product_grants::add_front(const lic_entry_t& entry)
{
    auto owned = std::unique_ptr<live_grant>(new live_grant(entry));
    live_grant& g = *owned;
    g.seq_ = ++front_seq_;
    index(g);
    try {
        link_front(g);
    } catch (...) {
        unindex(g);
        throw;
    }
    owned.release();
    return g;
}

void product_grants::rewrite(live_grant& grant, const lic_entry_t& entry)
{
    version_grants& v = versions_.find(version_key(grant.entry_.version))->second;
    if (deadline(entry) < grant.by_deadline_->first) place(v, grant, deadline(entry));
    grant.entry_ = entry;
    v.latest_check_time = std::max(v.latest_check_time, entry.check_time);
}

void product_grants::remove(live_grant& grant)
{
    unlink(grant);
    unindex(grant);
    delete &grant;
}

live_grant* product_grants::find(double trans_id) const
{
    if (std::isnan(trans_id)) return nullptr;
    auto it = by_id_.find(id_key(trans_id));
    return it == by_id_.end() ? nullptr : it->second;
}

// --- the list and the ids ------------------------------------------------------------------

// A new grant is the front-most of its id: it leads the id's chain.
void product_grants::link_front(live_grant& g)
{
    live_grant*& first = by_id_[id_key(g.entry_.trans_id)];
    g.same_next_ = first;
    if (first) first->same_prev_ = &g;
    first = &g;
    g.next_ = head_;
    if (head_) head_->prev_ = &g;
    head_ = &g;
    ++size_;
}

void product_grants::unlink(live_grant& g)
{
    if (g.prev_)
        g.prev_->next_ = g.next_;
    else
        head_ = g.next_;
    if (g.next_) g.next_->prev_ = g.prev_;

    if (g.same_next_) g.same_next_->same_prev_ = g.same_prev_;
    if (g.same_prev_) {
        g.same_prev_->same_next_ = g.same_next_;
    } else {
        auto it = by_id_.find(id_key(g.entry_.trans_id));
        if (g.same_next_)
            it->second = g.same_next_;
        else
            by_id_.erase(it);
    }
    --size_;
}

// --- by version ----------------------------------------------------------------------------

// Deadlines mostly grow with time: the hint makes the common insertion constant.  A grant
// already placed moves only once its new place is taken.
void product_grants::place(version_grants& v, live_grant& g, std::uint64_t when)
{
    const auto at = v.by_deadline.emplace_hint(v.by_deadline.end(), when, &g);
    if (g.placed_) v.by_deadline.erase(g.by_deadline_);
    g.by_deadline_ = at;
    g.placed_ = true;
}

// Files the grant under its version; on running out of memory, what was filed is taken out
// again.
void product_grants::index(live_grant& g)
{
    const lic_entry_t& e = g.entry_;
    version_grants& v = versions_[version_key(e.version)];
    try {
        v.by_entry.emplace(e.entry_num, &g);
        place(v, g, deadline(e));
        v.latest_check_time = std::max(v.latest_check_time, e.check_time);
        if (e.mask != 0) {
            v.shared[share_key(share_class(e.mask), e)][e.num_granted].emplace(e.entry_num, &g);
            g.shared_ = true;
            ++v.class_count[share_class(e.mask)];
        }
    } catch (...) {
        unindex(g);
        throw;
    }
}

// Takes the grant out of whatever index holds it.
void product_grants::unindex(live_grant& g)
{
    const lic_entry_t& e = g.entry_;
    auto vit = versions_.find(version_key(e.version));
    if (vit == versions_.end()) return;
    version_grants& v = vit->second;
    auto n = v.by_entry.find(e.entry_num);
    if (n != v.by_entry.end() && n->second == &g) v.by_entry.erase(n);
    if (g.placed_) v.by_deadline.erase(g.by_deadline_);
    g.placed_ = false;
    if (g.shared_) {
        --v.class_count[share_class(e.mask)];
        auto s = v.shared.find(share_key(share_class(e.mask), e));
        auto t = s->second.find(e.num_granted);
        t->second.erase(e.entry_num);
        if (t->second.empty()) s->second.erase(t);
        if (s->second.empty()) v.shared.erase(s);
        g.shared_ = false;
    }
    if (v.by_entry.empty()) versions_.erase(vit);
}

std::vector<live_grant*> product_grants::stale(const version_text& version, time_stamp_t now)
{
    std::vector<live_grant*> found;
    auto vit = versions_.find(version);
    if (vit != versions_.end()) {
        version_grants& v = vit->second;
        if (v.latest_check_time <= now) {
            // Checked in at or before now: stale once the deadline has passed.  A grant
            // placed by an older deadline than its own goes to its place now.
            std::vector<live_grant*> moved;
            for (const auto& [when, g] : v.by_deadline) {
                if (when >= now) break;
                if (deadline(g->entry_) < now)
                    found.push_back(g);
                else
                    moved.push_back(g);
            }
            for (live_grant* g : moved) place(v, *g, deadline(g->entry_));
        } else {
            // Some check-in lies after now: the unsigned difference decides for each grant.
            v.latest_check_time = 0;
            for (const auto& [when, g] : v.by_deadline) {
                const lic_entry_t& e = g->entry_;
                if (grant_stale(e.check_time, e.check_interval, now)) found.push_back(g);
                v.latest_check_time = std::max(v.latest_check_time, e.check_time);
            }
        }
    }
    std::sort(found.begin(), found.end(),
              [](const live_grant* a, const live_grant* b) { return a->seq_ > b->seq_; });
    return found;
}

live_grant* product_grants::first_shareable(const version_text& version, std::int32_t nlics,
                                            const lic_entry_t& identity) const
{
    auto vit = versions_.find(version);
    if (vit == versions_.end()) return nullptr;
    const version_grants& v = vit->second;
    const std::pair<const std::uint32_t, live_grant*>* first = nullptr;
    for (std::uint32_t c = 0; c < share_classes; ++c) {
        if (v.class_count[c] == 0) continue;
        auto s = v.shared.find(share_key(c, identity));
        if (s == v.shared.end()) continue;
        for (auto t = s->second.lower_bound(nlics); t != s->second.end(); ++t) {
            if (t->second.empty()) continue;
            const auto& candidate = *t->second.begin();
            if (!first || candidate.first < first->first) first = &candidate;
        }
    }
    return first ? first->second : nullptr;
}

std::vector<const live_grant*> product_grants::of_version(const version_text& version,
                                                          std::uint32_t from, std::size_t max) const
{
    std::vector<const live_grant*> found;
    auto vit = versions_.find(version);
    if (vit == versions_.end()) return found;
    const auto& grants = vit->second.by_entry;
    for (auto it = grants.lower_bound(from); it != grants.end() && found.size() < max; ++it)
        found.push_back(it->second);
    return found;
}

}  // namespace tally
