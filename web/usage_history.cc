/*
 * Keeps, per product, a series of per-step peaks. record folds each reading into the step holding
 * its time, forget_before trims points older than the span and drops products left empty, and
 * series copies the map out in product order.
 */
#include "web/usage_history.h"

#include <algorithm>

namespace tally::web {

void usage_history::record(std::time_t now, const log_product& product, const std::string& name,
                           std::int64_t tokens)
{
    kept& k = products_[product];
    k.name = name;
    // Rounds down to the step's start: with a 60 s step, now 125 gives 120.
    const std::time_t step = now - now % step_;
    // A clock set back starts the series afresh rather than leave it out of order.
    while (!k.points.empty() && k.points.back().time > step) k.points.pop_back();
    // Readings in one step keep the largest, so 2 then 3 in the same minute leaves 3, and so does
    // 3 then 2.
    if (!k.points.empty() && k.points.back().time == step)
        k.points.back().tokens = std::max(k.points.back().tokens, tokens);
    else
        k.points.push_back({step, tokens});
}

void usage_history::forget_before(std::time_t now)
{
    const std::time_t oldest = now - span_;
    for (auto at = products_.begin(); at != products_.end();) {
        std::deque<usage_point>& points = at->second.points;
        while (!points.empty() && points.front().time < oldest) points.pop_front();
        // erase hands back the next entry, so the loop advances either way.
        at = points.empty() ? products_.erase(at) : std::next(at);
    }
}

std::vector<usage_series> usage_history::series() const
{
    std::vector<usage_series> out;
    for (const auto& [product, k] : products_)
        out.push_back({product, k.name, {k.points.begin(), k.points.end()}});
    return out;
}

}  // namespace tally::web
