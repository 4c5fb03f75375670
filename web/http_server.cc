/*
 * Serves HTTP/1.x GET and HEAD on one IPv4 listener. An epoll loop run by serve() accepts
 * connections and reads each request head, then hands it as a job to worker threads, which call
 * the handler and queue the finished bytes back. Each connection moves through head, answering,
 * sending and closing. The loop alone touches the connection map; only jobs and answers cross
 * threads, under the mutex. Workers wake the loop through an eventfd, and each connection's serial
 * keeps an answer from reaching a newer connection that reuses the descriptor number. serve()
 * watches the listener that bind() opened, and one request is answered per connection.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// A connection is in head while its request head is read, answering while a worker holds its job,
// sending while the answer is written, and closing while the client's side is drained.
enum class phase { head, answering, sending, closing };

struct connection {
    unique_fd fd;
    std::uint64_t serial = 0;  // order of acceptance
    phase at = phase::head;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    // When expire() closes the connection. It is reset on entering sending and closing, and not
    // consulted while answering.
    clock::time_point deadline;
};

// Everything a worker needs. fd and serial only identify the connection; the worker never touches
// the socket.
struct job {
    int fd;
    std::uint64_t serial;
    std::string method, path;
    // False when the head could not be parsed or was too large.
    bool valid;
};

struct answer {
    int fd;
    std::uint64_t serial;
    std::string bytes;
};

const char* reason(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

// Content-Length is the body's size even when with_body is false, as a HEAD answer reports it.
// Connection: close is always sent, because each connection serves one request.
std::string response_bytes(const http_response& r, bool with_body)
{
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    if (with_body) out += r.body;
    return out;
}

http_response plain(int status, std::string text)
{
    http_response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
}

// Where the head ends (after its empty line), or npos.
std::size_t head_end(const std::string& in)
{
    const std::size_t crlf = in.find("\r\n\r\n");
    const std::size_t lf = in.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

}  // namespace

// Example: "GET /metrics?x=1 HTTP/1.1\r\n" gives method GET and path /metrics. The query is cut
// off, and only the first line is read.
std::optional<request_line> parse_request_line(std::string_view head)
{
    const std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t sp1 = line.find(' ');
    // sp1 == 0 means an empty method.
    if (sp1 == 0 || sp1 == std::string_view::npos) return std::nullopt;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    // An empty target is refused here, so the target has at least one character when front() reads
    // it below.
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.front() != '/') return std::nullopt;
    target = target.substr(0, target.find('?'));
    // The method must be capitals only, which also rules out any method containing a space.
    for (const char c : line.substr(0, sp1))
        if (c < 'A' || c > 'Z') return std::nullopt;
    return request_line{std::string(line.substr(0, sp1)), std::string(target)};
}

struct http_server::state {
    http_limits limits;
    http_handler handler;
    unique_fd listener, epoll, wake;  // wake: an eventfd for stop() and finished answers
    std::atomic<bool> stopping{false};
    std::unordered_map<int, connection> connections;
    std::uint64_t accepted = 0;

    std::mutex mutex;
    std::condition_variable jobs_changed;
    std::deque<job> jobs;
    std::deque<answer> answers;
    std::vector<std::thread> workers;

    // Adds one to the eventfd counter so that epoll_wait in serve() returns; serve() reads and
    // discards the count.
    void poke() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }

    // Changes fd's events, or adds fd when epoll does not know it (ENOENT). This is how the
    // listener, the eventfd and new connections get added, and how a connection that on_ready
    // removed while answering comes back.
    void watch(int fd, std::uint32_t events) const
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
            epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev);
    }

    void close_connection(int fd) { connections.erase(fd); }  // epoll forgets a closed fd

    // Closes a connection to make room: one whose answer was sent, else the one that has
    // waited longest for its request's head.
    void make_room()
    {
        int oldest = -1;
        std::uint64_t serial = UINT64_MAX;
        for (const auto& [fd, c] : connections) {
            // Returns right after erasing, because erasing invalidates the loop's iterator.
            if (c.at == phase::closing) return close_connection(fd);
            if (c.at == phase::head && c.serial < serial) {
                serial = c.serial;
                oldest = fd;
            }
        }
        if (oldest >= 0) close_connection(oldest);
    }

    void accept_all()
    {
        for (;;) {
            // Accepts until EAGAIN, so one wake takes in every pending connection.
            const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or out of descriptors until some close
            unique_fd owned(fd);
            if (connections.size() >= limits.connections) make_room();
            if (connections.size() >= limits.connections) continue;  // all busy answering
            connection c;
            c.fd = std::move(owned);
            c.serial = ++accepted;
            // head_time runs from acceptance, so a client slow to send its head is closed by
            // expire().
            c.deadline = clock::now() + limits.head_time;
            watch(fd, EPOLLIN);
            connections.emplace(fd, std::move(c));
        }
    }

    void read_head(connection& c)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, 0);
            // n == 0 means the client closed before finishing its head.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return close_connection(c.fd.get());
            if (n < 0) break;
            c.in.append(buffer, std::size_t(n));
            // Reading stops once the head ends or the limit is passed; bytes read beyond the head
            // stay in c.in and are cleared below.
            if (head_end(c.in) != std::string::npos || c.in.size() > limits.head_bytes) break;
        }
        const std::size_t end = head_end(c.in);
        // Still incomplete and within the limit: wait for more data.
        if (end == std::string::npos && c.in.size() <= limits.head_bytes) return;
        // Whatever follows the head is not read: the answer is all that is sent.
        watch(c.fd.get(), 0);
        c.at = phase::answering;
        job j{c.fd.get(), c.serial, {}, {}, false};
        // A complete head that ends past head_bytes still counts as too large.
        if (end != std::string::npos && end <= limits.head_bytes) {
            if (const std::optional<request_line> line = parse_request_line(c.in)) {
                j.method = line->method;
                j.path = line->path;
                j.valid = true;
            }
        } else {
            // The marker contains a space, which parse_request_line never accepts in a method, so
            // respond() cannot mistake a real request for it.
            j.method = "TOO LARGE";
        }
        c.in.clear();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(j));
        }
        jobs_changed.notify_one();
    }

    // Checks in order: too large (431), unparsable (400), a method other than GET or HEAD (405),
    // then the handler. An exception from the handler becomes a 500 that carries its text.
    http_response respond(const job& j) const
    {
        if (j.method == "TOO LARGE") return plain(431, "The request's head is too large.");
        if (!j.valid) return plain(400, "Not an HTTP/1.x request.");
        if (j.method != "GET" && j.method != "HEAD") {
            http_response r = plain(405, "Only GET and HEAD are served.");
            r.headers.emplace_back("Allow", "GET, HEAD");
            return r;
        }
        try {
            return handler(j.path);
        } catch (const std::exception& e) {
            return plain(500, e.what());
        }
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // stopping ends a worker even with jobs still queued; those connections get no answer.
            jobs_changed.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            job j = std::move(jobs.front());
            jobs.pop_front();
            // The handler runs without the lock, so workers answer in parallel and the loop can
            // keep queuing jobs.
            lock.unlock();
            std::string bytes = response_bytes(respond(j), j.method != "HEAD");
            lock.lock();
            answers.push_back({j.fd, j.serial, std::move(bytes)});
            poke();
        }
    }

    // Writes until done or until the socket is full; EAGAIN leaves the rest for the next EPOLLOUT.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    void send_some(connection& c)
    {
        while (c.sent < c.out.size()) {
            const ssize_t n =
                send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) return close_connection(c.fd.get());
            c.sent += std::size_t(n);
        }
        // Sent: the client's end of the connection is read until it closes (or a short
        // while), so that bytes it sent after its head do not make the close a reset that
        // could cut the answer off.
        shutdown(c.fd.get(), SHUT_WR);
        c.at = phase::closing;
        c.out.clear();
        // Draining is bounded to 2 seconds through expire().
        c.deadline = clock::now() + std::chrono::seconds(2);
        watch(c.fd.get(), EPOLLIN);
    }

    // Reads and discards until end of file or an error, then closes.
    void drain(connection& c)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) return close_connection(c.fd.get());
        }
    }

    // Swapping under the lock takes every queued answer while holding the mutex only briefly.
    void take_answers()
    {
        std::deque<answer> ready;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ready.swap(answers);
        }
        for (answer& a : ready) {
            const auto at = connections.find(a.fd);
            // An answer whose connection is gone, or whose descriptor number now belongs to a
            // newer connection (another serial), is dropped.
            if (at == connections.end() || at->second.serial != a.serial) continue;
            connection& c = at->second;
            c.at = phase::sending;
            c.out = std::move(a.bytes);
            c.deadline = clock::now() + limits.send_time;
            // Tries to send at once; EPOLLOUT reports when the rest can go.
            watch(c.fd.get(), EPOLLOUT);
            send_some(c);
        }
    }

    // Answering connections have no deadline; they leave that phase only through their answer.
    // Closing is deferred to the second loop because closing erases from the map.
    void expire()
    {
        const clock::time_point now = clock::now();
        std::vector<int> late;
        for (const auto& [fd, c] : connections)
            if (c.at != phase::answering && now >= c.deadline) late.push_back(fd);
        for (const int fd : late) close_connection(fd);
    }

    void on_ready(int fd)
    {
        const auto at = connections.find(fd);
        if (at == connections.end()) return;
        connection& c = at->second;
        if (c.at == phase::head) return read_head(c);
        if (c.at == phase::sending) return send_some(c);
        if (c.at == phase::closing) return drain(c);
        // Answering: a connection reset is reported whatever is asked for; it is not watched
        // again until its answer is ready.
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
};

// Only sets up epoll and the eventfd. The listener comes from bind(), and the workers start in
// serve().
http_server::http_server(http_limits limits, http_handler handler) : s_(std::make_unique<state>())
{
    s_->limits = limits;
    s_->handler = std::move(handler);
    s_->epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    s_->wake = unique_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

// Setting stopping under the mutex before notifying keeps a worker from missing the wake between
// its check and its wait.
http_server::~http_server()
{
    {
        const std::lock_guard<std::mutex> lock(s_->mutex);
        s_->stopping = true;
    }
    s_->jobs_changed.notify_all();
    for (std::thread& t : s_->workers) t.join();
}

// host must be a numeric IPv4 address, since inet_pton does no name lookup. Port 0 lets the system
// choose, and getsockname reports the port actually bound, which is returned. Any failure gives
// nullopt and leaves no listener set.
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

void http_server::serve()
{
    state& s = *s_;
    s.watch(s.listener.get(), EPOLLIN);
    s.watch(s.wake.get(), EPOLLIN);
    // Workers capture the state by reference; the destructor joins them before the state goes.
    for (unsigned i = 0; i < s.limits.workers; ++i) s.workers.emplace_back([&s] { s.work(); });
    epoll_event events[64];
    while (!s.stopping) {
        // The 200 ms timeout makes expire() and the stopping check run at least that often even
        // without events.
        const int n = epoll_wait(s.epoll.get(), events, 64, 200);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == s.listener.get()) {
                s.accept_all();
            } else if (fd == s.wake.get()) {
                std::uint64_t count = 0;
                // Reading resets the eventfd counter so it stops reporting readable; several pokes
                // collapse into one take_answers.
                [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);
                s.take_answers();
            } else {
                s.on_ready(fd);
            }
        }
        s.expire();
    }
}

// The loop in serve() sees the atomic flag; poke() makes epoll_wait return at once instead of
// after its timeout, and the notify wakes the waiting workers.
void http_server::stop()
{
    {
        const std::lock_guard<std::mutex> lock(s_->mutex);
        s_->stopping = true;
    }
    s_->jobs_changed.notify_all();
    s_->poke();
}

}  // namespace tally::web
