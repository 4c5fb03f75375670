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

#include <stdexcept>
#include <string>
#include <utility>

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

// One binding to one server, closed when it ends.
class server {
public:
    // "host" or "host:port"; nullptr: $TALLY_SERVER, or this host's server.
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

    tally_server_info info() const
    {
        tally_server_info i;
        check(tally_get_server_info(server_, &i));
        return i;
    }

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

    // Checks in (new_interval 0 keeps the interval); throws when the grant was lost.
    void check_in(uint32_t new_interval = 0)
    {
        check(tally_check_in(server_, &grant_, new_interval));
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
