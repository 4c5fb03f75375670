// A C++ face of the Tally client library (tally.h): a binding that closes itself, failures
// as exceptions, and a lease that gives its tokens back when it ends.
//
//     tally::client::server server;                 // $TALLY_SERVER, or this host's server
//     tally_request rq = tally::client::request_for(vendor, 4, "1.0");
//     tally::client::lease lease(server, rq);       // throws tally::client::error
//     ...                                           // lease.check_in() once per interval
//                                                   // the destructor releases
#ifndef TALLY_HPP
#define TALLY_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tally.h"

namespace tally::client {

// The text of a status.
inline std::string status_text(tally_status status)
{
    char text[160];
    return tally_status_text(status, text, sizeof text);
}

// A call that failed: its status and the status's text.
class error : public std::runtime_error {
public:
    explicit error(tally_status status) : std::runtime_error(status_text(status)), status_(status)
    {
    }
    tally_status status() const noexcept { return status_; }

private:
    tally_status status_;
};

inline void check(tally_status status)
{
    if (status != 0) throw error(status);
}

inline tally_uuid parse_uuid(const char* text)
{
    tally_uuid id;
    check(tally_uuid_parse(text, &id));
    return id;
}

// A request for tokens of one version, all else at its default.
inline tally_request request_for(const tally_uuid& vendor, uint32_t product, const char* version,
                                 int32_t tokens = 1)
{
    tally_request rq{};
    rq.vendor = vendor;
    rq.product = product;
    rq.version = version;
    rq.tokens = tokens;
    rq.type = TALLY_CONCURRENT;
    return rq;
}

namespace detail {
// A whole listing through a C call that fills as many as it is given room for and says when
// there were more: the room grows until everything fits.
template <class T, class Fill>
std::vector<T> fetch_all(Fill fill)
{
    std::vector<T> items(64);
    for (;;) {
        std::size_t count = 0;
        int more = 0;
        check(fill(items.data(), items.size(), &count, &more));
        if (!more) {
            items.resize(count);
            return items;
        }
        items.resize(items.size() * 4);
    }
}
}  // namespace detail

// What the server said of its user file.
struct user_file_check {
    bool valid = false;
    std::string message;  // the first error and its line, when not valid
};

// One binding to one server, closed when it ends.
class server {
public:
    // "host", "host:port" or a list of them ("a:2400,b:2400"); nullptr: $TALLY_SERVER, or this
    // host's server and those the location brokers know (see tally_open).
    explicit server(const char* name = nullptr) { check(tally_open(name, &server_)); }
    ~server() { tally_close(server_); }
    server(server&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    server& operator=(server&& other) noexcept
    {
        if (this != &other) {
            tally_close(server_);
            server_ = std::exchange(other.server_, nullptr);
        }
        return *this;
    }
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    tally_server* get() const noexcept { return server_; }

    // Each call waits this long for one server before the next is tried (0: the default).
    void set_timeout(std::uint32_t ms) const { check(tally_set_timeout(server_, ms)); }
    // The server the binding is with, or was last tried ("lic1 10.0.0.1:2400").
    std::string address() const
    {
        char text[128];
        return tally_server_address(server_, text, sizeof text);
    }

    tally_server_info info() const
    {
        tally_server_info i;
        check(tally_get_server_info(server_, &i));
        return i;
    }

    tally_rpc_stats rpc_statistics() const
    {
        tally_rpc_stats stats;
        check(tally_rpc_statistics(server_, &stats));
        return stats;
    }

    tally_uuid vendor_by_name(const std::string& name) const
    {
        tally_uuid id;
        check(tally_vendor_by_name(server_, name.c_str(), &id));
        return id;
    }

    // The vendor's license records.
    std::vector<tally_product> products(const tally_uuid& vendor) const
    {
        return detail::fetch_all<tally_product>(
            [&](tally_product* p, std::size_t n, std::size_t* count, int* more) {
                return tally_products(server_, &vendor, p, n, count, more);
            });
    }

    // The holders of a version's tokens, and its number of licenses.
    struct holders {
        std::vector<tally_user> users;
        std::uint32_t licenses = 0;
    };
    holders users(const tally_uuid& vendor, std::uint32_t product, const std::string& version) const
    {
        holders h;
        h.users = detail::fetch_all<tally_user>(
            [&](tally_user* u, std::size_t n, std::size_t* count, int* more) {
                return tally_current_users(server_, &vendor, product, version.c_str(), u, n, count,
                                           more, &h.licenses);
            });
        return h;
    }

    // How many requests wait for the version.
    std::uint32_t waiting(const tally_uuid& vendor, std::uint32_t product,
                          const std::string& version) const
    {
        std::uint32_t count = 0;
        check(tally_wait_queue_size(server_, &vendor, product, version.c_str(), &count));
        return count;
    }

    // The dates the version's records of that type give together (0: none).
    struct license_dates {
        std::uint32_t start = 0, expiry = 0;
    };
    license_dates dates(const tally_uuid& vendor, std::uint32_t product, const std::string& version,
                        std::uint32_t type = TALLY_CONCURRENT) const
    {
        license_dates d;
        check(tally_license_dates(server_, &vendor, product, version.c_str(), type, &d.start,
                                  &d.expiry));
        return d;
    }

    // --- administration (see tally.h) ---

    std::vector<tally_vendor> vendors() const
    {
        return detail::fetch_all<tally_vendor>(
            [&](tally_vendor* v, std::size_t n, std::size_t* count, int* more) {
                return tally_vendors(server_, v, n, count, more);
            });
    }
    void add_vendor(const tally_uuid& vendor, const std::string& name) const
    {
        check(tally_add_vendor(server_, &vendor, name.c_str()));
    }
    // A vendor whose products come only from license keys it signed with the key pair of
    // public_key.
    void add_keyed_vendor(const tally_uuid& vendor, const std::string& name,
                          const std::string& public_key) const
    {
        check(tally_add_keyed_vendor(server_, &vendor, name.c_str(), public_key.c_str()));
    }
    void rename_vendor(const tally_uuid& vendor, const std::string& new_name) const
    {
        check(tally_rename_vendor(server_, &vendor, new_name.c_str()));
    }
    void delete_vendor(const tally_uuid& vendor) const
    {
        check(tally_delete_vendor(server_, &vendor));
    }

    // Adds the record; returns it as the server stored it.
    tally_product add_product(const tally_uuid& vendor, const tally_product& record) const
    {
        tally_product stored;
        check(tally_add_product(server_, &vendor, &record, &stored));
        return stored;
    }
    // Installs a vendor's signed license key; returns the record the server stored.
    tally_product install_license_key(const std::string& key) const
    {
        tally_product installed;
        check(tally_install_license_key(server_, key.c_str(), &installed));
        return installed;
    }
    void rename_product(const tally_uuid& vendor, uint32_t product,
                        const std::string& new_name) const
    {
        check(tally_rename_product(server_, &vendor, product, new_name.c_str()));
    }
    void delete_product(const tally_uuid& vendor, uint32_t product, uint32_t time_stamp) const
    {
        check(tally_delete_product(server_, &vendor, product, time_stamp));
    }
    tally_product product_by_name(const tally_uuid& vendor, const std::string& name) const
    {
        tally_product record;
        check(tally_product_by_name(server_, &vendor, name.c_str(), &record));
        return record;
    }

    void copy_vendor(const std::string& vendor_name, const std::string& host) const
    {
        check(tally_copy_vendor(server_, vendor_name.c_str(), host.c_str()));
    }
    tally_locking_id locking_id() const
    {
        tally_locking_id id;
        check(tally_server_locking_id(server_, &id));
        return id;
    }
    user_file_check check_user_file() const
    {
        char message[TALLY_USER_FILE_MESSAGE_MAX + 1];
        int valid = 0;
        check(tally_check_user_file(server_, &valid, message, sizeof message));
        return {valid != 0, valid ? std::string() : std::string(message)};
    }

    // --- the log ---

    // Every record the query selects, a page at a time, to `each` (called as each arrives).
    template <class Each>
    void log_report(const tally_log_query& query, Each&& each) const
    {
        std::vector<tally_log_entry> page(TALLY_LOG_PAGE);
        std::uint32_t cursor = 0;
        do {
            std::size_t count = 0;
            check(tally_log_report(server_, &query, &cursor, page.data(), page.size(), &count));
            for (std::size_t i = 0; i < count; ++i) each(page[i]);
        } while (cursor != 0);
    }
    void log_message(const tally_uuid& vendor, const std::string& text) const
    {
        check(tally_log_message(server_, &vendor, text.c_str()));
    }
    void log_cleanup(std::uint32_t cut_off) const { check(tally_log_cleanup(server_, cut_off)); }

private:
    tally_server* server_ = nullptr;
};

// Tokens held: granted at construction, given back by release() or by the destructor.  The
// server must outlive the lease.
class lease {
public:
    // Asks for the tokens; throws when they are not granted now.
    lease(server& s, const tally_request& rq) : server_(s.get())
    {
        check(tally_request_license(server_, &rq, &grant_));
        held_ = true;
    }
    // Asks, and waits in the queue for them (see tally_request_and_wait).
    lease(server& s, const tally_request& rq, unsigned poll_seconds, unsigned timeout_seconds)
        : server_(s.get())
    {
        check(tally_request_and_wait(server_, &rq, &grant_, poll_seconds, timeout_seconds, nullptr,
                                     nullptr));
        held_ = true;
    }
    ~lease()
    {
        if (held_) tally_release(server_, &grant_);  // nothing to be done about a failure here
    }
    lease(lease&& other) noexcept
        : server_(other.server_), grant_(other.grant_), held_(std::exchange(other.held_, false))
    {
    }
    lease& operator=(lease&& other) noexcept
    {
        if (this != &other) {
            if (held_) tally_release(server_, &grant_);
            server_ = other.server_;
            grant_ = other.grant_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    // Checks in (new_interval 0 keeps the interval); throws when the grant was lost.  True
    // when it moved: another server granted it anew, and grant() is the new one.
    bool check_in(uint32_t new_interval = 0)
    {
        const tally_status st = tally_check_in(server_, &grant_, new_interval);
        if (st == TALLY_GRANT_MOVED) return true;
        check(st);
        return false;
    }

    // Gives the tokens back now.  The lease holds nothing afterwards, also when the server
    // refuses (the grant is then gone already).
    void release()
    {
        if (!held_) return;
        held_ = false;
        check(tally_release(server_, &grant_));
    }

    bool held() const noexcept { return held_; }
    const tally_grant& grant() const noexcept { return grant_; }

private:
    tally_server* server_;
    tally_grant grant_{};
    bool held_ = false;
};

}  // namespace tally::client

#endif
