#include "web/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/files.h"

namespace tally::web {

namespace {

using clock = std::chrono::steady_clock;

// A request whose head is in, from the library's first call about it until it is done with it.
struct request {
    MHD_Connection* connection;
    std::string path;
    std::optional<http_response> answer;  // made by a worker; none: dropped at a stop
};

// A connection as its deadline and the slots see it.
struct slot {
    int fd;
    std::uint64_t serial;                                   // order of acceptance
    bool head = true;                                       // still waiting for its request's head
    clock::time_point deadline = clock::time_point::max();  // max: its answer is being made
};

http_response plain(int status, std::string text)
{
    http_response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
}

MHD_Result queue(MHD_Connection* connection, const http_response& r)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    for (const auto& [name, value] : r.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, unsigned(r.status), response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

struct http_server::state {
    http_limits limits;
    http_handler handler;
    unique_fd listener;

    std::mutex mutex;
    std::condition_variable changed;  // stopping, a job queued, a deadline set
    bool stopping = false;
    std::deque<request*> jobs;
    std::unordered_map<MHD_Connection*, slot> slots;
    std::uint64_t accepted = 0;

    // Closes a connection that the library still holds open: its socket is shut down, not
    // closed, so that the library sees the end on its next look and closes it itself (the
    // descriptor stays valid until then, since its close waits for our notification).
    void cut(std::unordered_map<MHD_Connection*, slot>::iterator at)
    {
        shutdown(at->second.fd, SHUT_RDWR);
        slots.erase(at);
    }

    void on_connection(MHD_Connection* connection, MHD_ConnectionNotificationCode code)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            slots.erase(connection);
            return;
        }
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        slots[connection] = {info->connect_fd, ++accepted, true, clock::now() + limits.head_time};
        changed.notify_all();
        if (slots.size() <= limits.connections) return;
        // Every slot taken: the one that has waited longest for its head makes room (the new
        // one itself when all others are being answered).
        auto oldest = slots.end();
        for (auto at = slots.begin(); at != slots.end(); ++at)
            if (at->second.head &&
                (oldest == slots.end() || at->second.serial < oldest->second.serial))
                oldest = at;
        if (oldest != slots.end()) cut(oldest);
    }

    // The head is in: the deadline is `after` from now, or none while the answer is made.
    void set_deadline(MHD_Connection* connection, std::optional<std::chrono::milliseconds> after)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto at = slots.find(connection);
        if (at == slots.end()) return;
        at->second.head = false;
        at->second.deadline = after ? clock::now() + *after : clock::time_point::max();
        changed.notify_all();
    }

    MHD_Result answer(MHD_Connection* connection, const http_response& r)
    {
        set_deadline(connection, limits.send_time);
        return queue(connection, r);
    }

    MHD_Result on_request(MHD_Connection* connection, const char* url, const char* method,
                          void** context)
    {
        if (auto* r = static_cast<request*>(*context))
            return r->answer ? answer(connection, *r->answer) : MHD_NO;
        const std::string m = method;
        if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
            http_response refusal = plain(405, "Only GET and HEAD are served.");
            refusal.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return answer(connection, refusal);
        }
        set_deadline(connection, std::nullopt);
        // The connection rests while a worker makes its answer, and is resumed to send it.
        auto* r = new request{connection, url, std::nullopt};
        *context = r;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return MHD_NO;
            MHD_suspend_connection(connection);
            jobs.push_back(r);
        }
        changed.notify_all();
        return MHD_YES;
    }

    http_response respond(const std::string& path) const
    {
        try {
            return handler(path);
        } catch (const std::exception& e) {
            return plain(500, e.what());
        }
    }

    // Answers jobs until stopped; once stopped, the jobs left are resumed unanswered (and so
    // closed), since the library must hold no resting connection when it stops.
    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            request* r = jobs.front();
            jobs.pop_front();
            const bool answered = !stopping;
            lock.unlock();
            if (answered) r->answer = respond(r->path);
            MHD_resume_connection(r->connection);
            lock.lock();
        }
    }

    static MHD_Result on_request_cb(void* cls, MHD_Connection* connection, const char* url,
                                    const char* method, const char*, const char*, std::size_t*,
                                    void** context)
    {
        return static_cast<state*>(cls)->on_request(connection, url, method, context);
    }

    static void on_completed_cb(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode)
    {
        delete static_cast<request*>(*context);
        *context = nullptr;
    }

    static void on_connection_cb(void* cls, MHD_Connection* connection, void**,
                                 MHD_ConnectionNotificationCode code)
    {
        static_cast<state*>(cls)->on_connection(connection, code);
    }

    // Until stopped: closes each connection whose deadline has passed.
    void keep_deadlines()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            const clock::time_point now = clock::now();
            clock::time_point next = now + std::chrono::seconds(1);
            for (auto at = slots.begin(); at != slots.end();) {
                if (at->second.deadline <= now) {
                    const auto late = at++;
                    cut(late);
                } else {
                    next = std::min(next, at->second.deadline);
                    ++at;
                }
            }
            changed.wait_until(lock, next);
        }
    }
};

http_server::http_server(http_limits limits, http_handler handler) : s_(std::make_unique<state>())
{
    s_->limits = limits;
    s_->handler = std::move(handler);
}

http_server::~http_server() = default;

std::optional<int> http_server::bind(const listen_address& where)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    // Not SO_REUSEPORT: a second tally-web must not share a port that is taken.
    const int yes = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    if (inet_pton(AF_INET, where.host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), 128) != 0)
        return std::nullopt;
    socklen_t size = sizeof address;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::nullopt;
    s_->listener = std::move(fd);
    return ntohs(address.sin_port);
}

bool http_server::serve()
{
    state& s = *s_;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) return true;
    }
    const http_limits& l = s.limits;
    // A connection's memory holds its request's head and then the answer's head (the body is
    // sent from memory of its own), which takes up to this much.
    constexpr std::size_t answer_head_room = 1024;
    // The library's own limits stand behind ours: its idle time, in whole seconds, is never
    // shorter than our deadlines, and its connection limit leaves room for connections that
    // were cut and are not yet closed.
    const auto longest = std::max(l.head_time, l.send_time);
    const unsigned idle_seconds = unsigned((longest.count() + 999) / 1000) + 1;
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, &state::on_request_cb, &s, MHD_OPTION_LISTEN_SOCKET, s.listener.get(),
        MHD_OPTION_CONNECTION_LIMIT, unsigned(2 * l.connections + 16),
        MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        l.head_bytes + answer_head_room, MHD_OPTION_NOTIFY_COMPLETED, &state::on_completed_cb,
        nullptr, MHD_OPTION_NOTIFY_CONNECTION, &state::on_connection_cb, &s, MHD_OPTION_END);
    if (daemon == nullptr) return false;
    s.listener.release();  // the library closes it when it stops

    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(1u, l.workers); ++i) workers.emplace_back([&s] { s.work(); });
    s.keep_deadlines();
    for (std::thread& t : workers) t.join();
    MHD_stop_daemon(daemon);
    return true;
}

void http_server::stop()
{
    {
        const std::lock_guard<std::mutex> lock(s_->mutex);
        s_->stopping = true;
    }
    s_->changed.notify_all();
}

}  // namespace tally::web
