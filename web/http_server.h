// tally-web's HTTP/1.1 server: GET and HEAD of a few fixed paths, one request per connection.
// One thread watches every connection with epoll, so a client that opens a connection and
// then sends nothing, or sends its request a byte at a time, or never reads the answer,
// holds a connection slot for a bounded time and never a thread: each request's head must
// arrive within a time limit, each answer must be taken within another, and when every slot
// is taken the connection that has waited longest for its request's head is closed to make
// room.  Answers are made on a few worker threads, so a slow one delays no other connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/listen_address.h"

namespace tally::web {

struct http_limits {
    std::chrono::milliseconds head_time{10'000};  // from accepting to the end of the head
    std::chrono::milliseconds send_time{10'000};  // to send the whole answer
    std::size_t connections = 256;                // open at once
    std::size_t head_bytes = 8192;                // request line and headers
    unsigned workers = 4;
};

struct http_response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Makes the answer to a GET of `path` (the target without its query).
using http_handler = std::function<http_response(const std::string& path)>;

class http_server {
public:
    http_server(http_limits limits, http_handler handler);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Binds and listens; the port bound (where.port 0: any free one), or nothing.
    std::optional<int> bind(const listen_address& where);
    // Serves until stop() is called (also before serve() began).
    void serve();
    // Callable from any thread.
    void stop();

private:
    struct state;
    std::unique_ptr<state> s_;
};

// The request line of a request head: its method and the path of its target; nothing when
// the line is not an HTTP/1.x request line.
struct request_line {
    std::string method, path;
};
std::optional<request_line> parse_request_line(std::string_view head);

}  // namespace tally::web
