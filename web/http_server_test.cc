// tally-web's HTTP server on loopback, with limits small enough to see them act: requests
// answered and refused, and clients that send nothing, drip their head or crowd the slots.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"

namespace tally::web {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each case gives either the method and query-free path expected, or null for a head that must be
// refused: a doubled space, HTTP/2, an absolute target, a lowercase method, no version or an empty
// line.
TEST(HttpServer, RequestLines)
{
    const struct {
        const char* head;
        const char* method;  // nullptr: not a request line
        const char* path;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/"},
        {"HEAD /metrics?x=1 HTTP/1.0\r\n\r\n", "HEAD", "/metrics"},
        {"GET /status.json HTTP/1.1\n\n", "GET", "/status.json"},
        {"GET  / HTTP/1.1\r\n\r\n", nullptr, nullptr},
        {"GET / HTTP/2\r\n\r\n", nullptr, nullptr},
        {"GET http://x/ HTTP/1.1\r\n\r\n", nullptr, nullptr},
        {"get / HTTP/1.1\r\n\r\n", nullptr, nullptr},
        {"GET /\r\n\r\n", nullptr, nullptr},
        {"\r\n\r\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<request_line> line = parse_request_line(c.head);
        // ASSERT ends the test at the first wrong verdict, so the fields below are only compared
        // when the parse result was expected.
        ASSERT_EQ(line.has_value(), c.method != nullptr) << c.head;
        if (!line) continue;
        EXPECT_EQ(line->method, c.method);
        EXPECT_EQ(line->path, c.path);
    }
}

class ServedHttp : public ::testing::Test {
protected:
    // Limits are small so each test sees them act: 256 head bytes are overrun by the 300-byte path
    // below, 4 slots by 8 idle connections, and 2 workers let /quick run while /slow holds the
    // other.
    void SetUp() override
    {
        http_limits limits;
        limits.head_time = 600ms;
        limits.send_time = 600ms;
        limits.connections = 4;
        limits.head_bytes = 256;
        limits.workers = 2;
        server_ = std::make_unique<http_server>(limits, [](const std::string& path) {
            if (path == "/slow") std::this_thread::sleep_for(800ms);
            http_response r;
            r.body = "at " + path;
            return r;
        });
        // Port 0 lets the kernel pick a free port, which serving_ then uses through port_.
        const std::optional<int> port = server_->bind({"127.0.0.1", 0});
        ASSERT_TRUE(port);
        port_ = *port;
        serving_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override
    {
        // serve() returns only after stop(), so stop must come before the join; if bind failed in
        // SetUp, serving_ was never started and is not joinable.
        if (!server_) return;
        server_->stop();
        if (serving_.joinable()) serving_.join();
    }

    unique_fd connect_one()
    {
        unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return fd;
    }

    static void say(const unique_fd& fd, const std::string& text)
    {
        // MSG_NOSIGNAL makes a send to a connection the server already closed fail with an error
        // instead of raising SIGPIPE; the result is ignored.
        send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    }

    // Everything until the server closes, waiting at most `limit`.
    static std::string read_all(const unique_fd& fd, std::chrono::milliseconds limit = 3000ms)
    {
        std::string got;
        const steady::time_point end = steady::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
            pollfd p{fd.get(), POLLIN, 0};
            // Running out of time tags the text with "<open>", so a test expecting the server to
            // close sees a mismatch rather than a cut-off answer.
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return got + "<open>";
            char buffer[4096];
            const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return got;
            got.append(buffer, std::size_t(n));
        }
    }

    std::string ask(const std::string& request)
    {
        const unique_fd fd = connect_one();
        say(fd, request);
        return read_all(fd);
    }

    std::unique_ptr<http_server> server_;
    std::thread serving_;
    int port_ = 0;
};

TEST_F(ServedHttp, AnswersAndRefusals)
{
    const struct {
        std::string request;
        const char* status_line;
        bool body;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 ", false},
        {"hello\r\n\r\n", "HTTP/1.1 400 ", false},
        {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 ", false},
    };
    for (const auto& c : cases) {
        const std::string got = ask(c.request);
        // rfind from position 0 returning 0 is a starts-with test on the status line.
        EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << c.request << "\n" << got;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
        // Only the GET of /metrics carries the handler's body "at /metrics"; the HEAD and the
        // refusals must not end with it.
        EXPECT_EQ(got.ends_with("\r\n\r\nat /metrics"), c.body) << c.request << "\n" << got;
    }
}

TEST_F(ServedHttp, SlowAndIdleClientsHoldUpNoOne)
{
    // More idle connections than slots, a head sent a byte at a time, and a slow answer.
    std::vector<unique_fd> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(connect_one());
    const unique_fd drip = connect_one();
    const unique_fd slow = connect_one();
    say(slow, "GET /slow HTTP/1.1\r\n\r\n");
    const steady::time_point asked = steady::now();
    // The /slow handler sleeps 800ms, so an answer to /quick within 500ms shows that neither that
    // worker nor the crowd of idle slots held it up.
    EXPECT_EQ(ask("GET /quick HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_LT(steady::now() - asked, 500ms);

    // The drip is closed when its time for the head is out, though it keeps sending.
    const steady::time_point dripping = steady::now();
    bool closed = false;
    // No blank line follows these headers, so the head never ends; one byte per poll of up to
    // 100ms would take about 3s, much longer than the 600ms head_time.
    for (const char c : std::string("GET /drip HTTP/1.1\r\nHost: x\r\n")) {
        if (send(drip.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{drip.get(), POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char byte;
            // Any byte read would be an answer, so only an end of stream or an error counts as
            // closed.
            closed = recv(drip.get(), &byte, 1, 0) <= 0;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(steady::now() - dripping, 1500ms);
    // The slow request's head arrived in time, so its connection must survive the head limit and
    // still get its answer.
    EXPECT_EQ(read_all(slow).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(HttpServerStop, AStopBeforeServingEndsIt)
{
    // stop() before serve() must be kept, or this serve() would never return.
    http_server server({}, [](const std::string&) { return http_response{}; });
    ASSERT_TRUE(server.bind({"127.0.0.1", 0}));
    server.stop();
    server.serve();  // returns at once
}

}  // namespace
}  // namespace tally::web
