// Tokens in use per product version over the last hours, as tally-web saw them at each
// gathering: the peak of each minute, so that a product held for a few seconds between two
// looks still shows if a look caught it, and memory stays bounded by the products the servers
// hold (the database's, never a client's) times the minutes kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "web/log_follower.h"

namespace tally::web {

struct usage_point {
    std::time_t time = 0;     // the step's start
    std::int64_t tokens = 0;  // the most in use seen in it
};

struct usage_series {
    log_product product;              // vendor by name, product, version
    std::string name;                 // the product's name
    std::vector<usage_point> points;  // oldest first
};

class usage_history {
public:
    explicit usage_history(std::chrono::seconds span = std::chrono::hours(6),
                           std::chrono::seconds step = std::chrono::minutes(1))
        : span_(span.count()), step_(step.count())
    {
    }

    void record(std::time_t now, const log_product& product, const std::string& name,
                std::int64_t tokens);
    // Lets go of what is older than the span before now, and of products no longer seen.
    void forget_before(std::time_t now);
    std::vector<usage_series> series() const;

private:
    struct kept {
        std::string name;
        std::deque<usage_point> points;
    };
    std::time_t span_, step_;
    std::map<log_product, kept> products_;
};

}  // namespace tally::web
