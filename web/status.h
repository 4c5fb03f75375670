// What tally-web shows of the license servers it watches, gathered afresh through the client
// library: each server's vendors and product versions with their holders, queues, totals and
// dates, the runtime's counts of its traffic, what its log says, and its tokens in use over the
// last hours.  Only calls that read are made.  Each server is asked on a thread of its own,
// and an answer waits for none longer than its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tally.hpp"
#include "web/log_follower.h"
#include "web/usage_history.h"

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
    // Of its license records: the latest start and the earliest expiry (0: none), as stored.
    std::uint32_t start_date = 0;
    std::uint32_t expiry_date = 0;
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
    // It did not answer within the deadline (failure says so too).
    bool late = false;
    // When it did not answer: what it last answered, at `as_of`, is shown as stale.
    bool stale = false;
    std::time_t as_of = 0;
    tally_server_info info{};
    tally_rpc_stats rpc{};
    std::vector<vendor_status> vendors;
    tally_status log_failure = 0;
    std::map<log_product, log_counts> counts;
    std::vector<tally_log_entry> denials;  // the latest first
    std::vector<usage_series> usage;       // tokens in use over the last hours
};

struct status_snapshot {
    std::time_t taken = 0;
    std::vector<server_status> servers;
};

// How long an answer waits for a server: one that has not answered by then is shown as
// unreachable, with what it last answered marked stale.
inline constexpr std::chrono::milliseconds answer_deadline{2000};
// How long each call to a server waits.  The client library makes one call at a time for the
// whole process, so a server that does not answer holds up the calls to the others for as
// long: well under the deadline.
inline constexpr std::chrono::milliseconds call_limit{750};
// A server that did not answer is asked again only after this, and requests meanwhile get
// at once what it last answered: its calls would hold up those to the others each time.
inline constexpr std::chrono::seconds retry_interval{10};
// How often a server is asked when no request asks for it, so that its usage over time and
// its log are followed while nobody looks.
inline constexpr std::chrono::seconds background_interval{60};

// One server watched by a thread of its own: its binding (made again at each gathering until
// it can be made), its log followed from one gathering to the next, and its usage over time.
class server_watch {
public:
    // name: "host[:port]", or "" for the server that tally_open(NULL) finds.
    server_watch(std::string name, std::size_t denials_kept);
    ~server_watch();
    server_watch(const server_watch&) = delete;
    server_watch& operator=(const server_watch&) = delete;

    // Asks for a gathering that begins at `asked` or later (one already running that began
    // before does not do).
    void want(std::chrono::steady_clock::time_point asked);
    // The status of such a gathering, waiting for it until `deadline`; past it, what the
    // server last answered, marked stale.
    server_status status(std::chrono::steady_clock::time_point asked,
                         std::chrono::steady_clock::time_point deadline);

private:
    using clock = std::chrono::steady_clock;
    void work();
    // Whether the last gathering failed and the server is not to be asked again yet.
    bool resting(clock::time_point now) const;
    server_status gather();
    // `status` as the answer to a request: with what the server last answered when it failed.
    server_status answer(server_status status) const;

    std::string name_;
    std::optional<client::server> binding_;
    log_follower log_;
    usage_history usage_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    clock::time_point wanted_{};  // the latest time a request asked at
    clock::time_point began_{};   // when the gathering of `last_` began
    clock::time_point ended_{};   // and ended
    bool done_once_ = false;
    server_status last_;                        // of the latest gathering
    std::optional<server_status> last_answer_;  // of the latest gathering the server answered
    std::thread worker_;                        // last: it starts when everything it uses is made
};

// The name a server is shown by: as given, else $TALLY_SERVER, else "localhost".
std::string server_label(const std::string& name);

// Every server watched, asked all at once: an answer takes at most the deadline, however
// many servers are stopped or slow.  A crowd of requests costs one gathering per server: a
// request takes a gathering that began after it came.
class monitor {
public:
    monitor(const std::vector<std::string>& names, std::size_t denials_kept);
    std::shared_ptr<const status_snapshot> current();

private:
    std::vector<std::unique_ptr<server_watch>> watches_;
};

}  // namespace tally::web
