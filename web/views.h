// The three things tally-web serves, made from one snapshot of the servers: the status page,
// the same data as JSON, and the metrics for Prometheus.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "web/status.h"

namespace tally::web {

nlohmann::json status_json(const status_snapshot& snapshot);
// The JSON document as served: bytes that are not UTF-8 in a name are replaced, not refused.
std::string status_json_text(const status_snapshot& snapshot);

std::string metrics_text(const status_snapshot& snapshot);

// The page: plain HTML and a script that fetches status.json every refresh_seconds and draws
// it.  It loads nothing from elsewhere.
std::string status_page(unsigned refresh_seconds);
// What the page may load and run, for its Content-Security-Policy header: only itself and
// status.json.
inline constexpr char status_page_policy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace tally::web
