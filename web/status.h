// What tally-web shows of the license servers it watches, gathered afresh through the client
// library: each server's vendors and product versions with their holders, queues and totals,
// the runtime's counts of its traffic, and what its log says.  Only calls that read are made.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/tally.hpp"
#include "web/log_follower.h"

namespace tally::web {

// A version of a vendor's product, its license records taken together.
struct product_status {
    std::uint32_t product = 0;
    std::string name;
    std::string version;
    std::uint32_t type = TALLY_CONCURRENT;
    std::uint32_t licenses = 0;  // the server's total for the version
    std::int64_t in_use = 0;     // tokens held
    std::uint32_t waiting = 0;   // requests in its queue
    std::vector<tally_user> users;
    tally_status failure = 0;  // its holders or its queue could not be read
};

struct vendor_status {
    tally_uuid id{};
    std::string name;
    std::vector<product_status> products;
    tally_status failure = 0;  // its records could not be read
};

struct server_status {
    std::string name;          // as tally-web names the server
    tally_status failure = 0;  // 0: it answered
    tally_server_info info{};
    tally_rpc_stats rpc{};
    std::vector<vendor_status> vendors;
    tally_status log_failure = 0;
    std::map<log_product, log_counts> counts;
    std::vector<tally_log_entry> refusals;  // the latest first
};

struct status_snapshot {
    std::time_t taken = 0;
    std::vector<server_status> servers;
};

// One server watched: its binding (made again at each gathering until it can be made) and
// its log, followed from one gathering to the next.
class server_watch {
public:
    // name: "host[:port]", or "" for the server that tally_open(NULL) finds.
    server_watch(std::string name, std::size_t refusals_kept);
    server_status gather();

private:
    std::string name_;
    std::optional<client::server> binding_;
    log_follower log_;
};

// The name a server is shown by: as given, else $TALLY_SERVER, else "localhost".
std::string server_label(const std::string& name);

// Every server watched.  Requests may come on several threads at once; they take turns, and a
// request that waited while another gathered takes that gathering when it began after the
// request came, so each answer is fresh and a crowd of requests costs one gathering.
class monitor {
public:
    monitor(const std::vector<std::string>& names, std::size_t refusals_kept);
    std::shared_ptr<const status_snapshot> current();

private:
    using clock = std::chrono::steady_clock;
    std::mutex mutex_;
    std::vector<server_watch> watches_;
    std::shared_ptr<const status_snapshot> last_;
    clock::time_point last_began_{};
};

}  // namespace tally::web
