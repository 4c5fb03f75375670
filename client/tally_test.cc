// The client library without a server: UUID texts, status texts, naming a server, the port
// file, and arguments refused before anything goes on the wire (the handles here are bound
// to a loopback port where nothing listens, so a call that went out would take half a
// minute to fail, not return at once).
#include "client/tally.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/server_name.h"
#include "client/tally.hpp"
#include "idl/ls.h"
#include "lb/glb_settings.h"
#include "rpc/child_server.h"

namespace tally {
namespace {

using client_detail::parse_port_text;
using client_detail::split_server_name;

TEST(ClientUuid, TextRoundTripAndRefusals)
{
    // Lowercase text with every field present; the parse must accept it, and formatting the result
    // must give back exactly this text.
    const char* text = "3bd624ea7000.0d.00.00.80.9c.00.00.00";
    tally_uuid id;
    ASSERT_EQ(tally_uuid_parse(text, &id), 0u);
    // The sixteen bytes the parse must store. Comparing them fixes the byte layout, which a round
    // trip alone would not catch.
    const unsigned char stored[16] = {0x3b, 0xd6, 0x24, 0xea, 0x70, 0x00, 0x00, 0x00,
                                      0x0d, 0x00, 0x00, 0x80, 0x9c, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(id.bytes, stored, 16), 0);
    // TALLY_UUID_TEXT is the size of the buffer tally_uuid_format writes the text and its
    // terminator into.
    char back[TALLY_UUID_TEXT];
    tally_uuid_format(&id, back);
    EXPECT_STREQ(back, text);

    // Uppercase hex digits parse to the same bytes, and formatting gives lowercase, so the format
    // does not echo the case of its input.
    ASSERT_EQ(tally_uuid_parse("3BD624EA7000.0D.00.00.80.9C.00.00.00", &id), 0u);
    tally_uuid_format(&id, back);
    EXPECT_STREQ(back, text);

    // Apart from the empty text, each bad text differs from the good one by the single flaw noted
    // beside it. The sign and blank cases show that the parse does not skip or accept what a
    // general number reader would.
    for (const char* bad : {"", "3bd624ea7000.0d.00.00.80.9c.00.00",  // short
                            "3bd624ea7000.0d.00.00.80.9c.00.00.000",  // long
                            "3bd624ea7000.0d.00.00.80.9c.00.00 00",   // no dot
                            "3bd624ea7000.0d.00.00.80.9c.00.00.0g",   // not hex
                            "+bd624ea7000.0d.00.00.80.9c.00.00.00",   // a sign
                            " bd624ea7000.0d.00.00.80.9c.00.00.00",   // a blank
                            "3bd624ea7000..d.00.00.80.9c.00.00.00"}) {
        // Streaming `bad` into the expectation names the offending text when the check fails.
        EXPECT_EQ(tally_uuid_parse(bad, &id), tlib_bad_parameter) << bad;
    }
    // A null text and a null result pointer are refused with the same status as malformed text.
    EXPECT_EQ(tally_uuid_parse(nullptr, &id), tlib_bad_parameter);
    EXPECT_EQ(tally_uuid_parse(text, nullptr), tlib_bad_parameter);
}

// One status from each family the text lookup must cover: ls_, tlib_ and rpc_. Each check looks
// for a phrase inside the text rather than comparing the whole text.
TEST(ClientStatus, TextsOfEveryOrigin)
{
    char text[160];
    EXPECT_NE(std::string(tally_status_text(ls_no_licenses_available, text, sizeof text))
                  .find("No licenses available"),
              std::string::npos);
    EXPECT_NE(
        std::string(tally_status_text(tlib_bad_parameter, text, sizeof text)).find("Bad parameter"),
        std::string::npos);
    EXPECT_NE(std::string(tally_status_text(rpc_comm_failure, text, sizeof text))
                  .find("communications failure"),
              std::string::npos);
    // Cut to the buffer and terminated; an empty buffer is left alone.
    char small[8];
    // The call returns the buffer it was given. With 8 bytes, the longer message is cut to 7
    // characters and terminated, so strlen is sizeof small - 1.
    EXPECT_EQ(tally_status_text(ls_no_licenses_available, small, sizeof small), small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    // With a size of 0 only the returned pointer is checked; `small` still holds the text from the
    // call above.
    EXPECT_EQ(tally_status_text(ls_no_licenses_available, small, 0), small);
}

// The dates a version's records give together: the earliest start and the latest expiry of
// the records of the type, where a record without a bound leaves the version without it.
TEST(ClientDates, TheVersionsRecordsOfTheTypeTogether)
{
    // Builds a zeroed record and sets only the fields the date merge reads. snprintf copies the
    // version, cut to the field's size and always terminated.
    const auto record = [](std::uint32_t product, const char* version, std::uint32_t type,
                           std::uint32_t start, std::uint32_t expiry) {
        tally_product p{};
        p.product = product;
        std::snprintf(p.version, sizeof p.version, "%s", version);
        p.type = type;
        p.start_date = start;
        p.expiry_date = expiry;
        return p;
    };
    // Product 4, version 1.0, has two concurrent records, one use-once record with expiry 0 and
    // one compound record. Version 2.0 and product 5 are there so the test can see that they are
    // not mixed in.
    const tally_product records[] = {
        record(4, "1.0", TALLY_CONCURRENT, 200, 900), record(4, "1.0", TALLY_CONCURRENT, 100, 800),
        record(4, "1.0", TALLY_USE_ONCE, 50, 0),      record(4, "1.0", TALLY_COMPOUND, 10, 5000),
        record(4, "2.0", TALLY_CONCURRENT, 300, 400), record(5, "1.0", TALLY_CONCURRENT, 0, 700),
    };
    // Worked example for 4/1.0 concurrent: start is min(200, 100) = 100 and expiry is max(900,
    // 800) = 900. ANY_GRANTED_TYPE gives start 50, which is neither the compound record's 10 nor
    // the concurrent minimum of 100, so that type spans the concurrent and use-once records and
    // leaves compound out. The use-once record's expiry of 0 makes the merged expiry 0.
    const struct {
        std::uint32_t product;
        const char* version;
        std::uint32_t type, start, expiry;
    } cases[] = {
        {4, "1.0", TALLY_CONCURRENT, 100, 900},     {4, "1.0", TALLY_USE_ONCE, 50, 0},
        {4, "1.0", TALLY_ANY_GRANTED_TYPE, 50, 0},  {4, "2.0", TALLY_CONCURRENT, 300, 400},
        {5, "1.0", TALLY_ANY_GRANTED_TYPE, 0, 700}, {4, "1.0", TALLY_COMPOUND, 10, 5000},
        {4, "3.0", TALLY_CONCURRENT, 0, 0},  // no record
        {4, "1", TALLY_CONCURRENT, 0, 0},    // versions match whole
    };
    for (const auto& c : cases) {
        // Both outputs start at 7, so a case expecting 0 shows that the call writes 0 when no
        // record matches rather than leaving the outputs untouched.
        std::uint32_t start = 7, expiry = 7;
        tally_dates_of_records(records, std::size(records), c.product, c.version, c.type, &start,
                               &expiry);
        EXPECT_EQ(start, c.start) << c.product << " " << c.version << " " << c.type;
        EXPECT_EQ(expiry, c.expiry) << c.product << " " << c.version << " " << c.type;
    }
    char text[160];
    // rfind with position 0 returns 0 only when the text begins with the phrase.
    EXPECT_EQ(std::string(tally_status_text(TALLY_LICENSE_EXPIRED, text, sizeof text))
                  .rfind("License has expired", 0),
              0u);
}

// The C++ face: failures throw with their status and text; a binding moves, and closes once.
TEST(ClientCpp, ErrorsAndBindings)
{
    // The server constructor turns tally_open's refusal of an empty port into a client::error. The
    // error carries tlib_bad_parameter, and what() carries the matching text.
    try {
        client::server bad("127.0.0.1:");
        ADD_FAILURE() << "bound to nothing";
    } catch (const client::error& e) {
        EXPECT_EQ(e.status(), tlib_bad_parameter);
        EXPECT_NE(std::string(e.what()).find("Bad parameter"), std::string::npos);
    }
    // Port 9 on loopback: tally_open sends nothing, so the binding succeeds even though nothing
    // answers there.
    client::server a("127.0.0.1:9");
    tally_server* const raw = a.get();
    // The move constructor takes the handle and leaves the source holding null, so a's destructor
    // closes nothing.
    client::server b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.get(), raw);
    client::server c("127.0.0.1:10");
    // Move assignment first closes the binding c opened to port 10, then takes b's. The handle
    // `raw` is now owned only by c and is closed once, when c ends.
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);

    const tally_uuid vendor = client::parse_uuid("4ca0fd5cf000.0d.00.02.1a.9a.00.00.00");
    // A text holding only the first field fails to parse, and parse_uuid turns that status into an
    // exception.
    EXPECT_THROW(client::parse_uuid("4ca0fd5cf000"), client::error);
    // A request for 0 tokens is refused by the library before anything is sent. The lease
    // constructor therefore throws before held_ is set, and its destructor has nothing to release.
    const tally_request rq = client::request_for(vendor, 4, "1.0", 0);
    // Refused before anything is sent: no tokens asked for.
    EXPECT_THROW(client::lease(c, rq), client::error);
}

// Table of server-name texts: a host, optionally followed by one colon and a decimal port from 1
// to 65535.
TEST(ClientServerName, HostAndPort)
{
    struct row {
        const char* text;
        bool ok;
        const char* host;
        // -1 means the text names no port at all, which is distinct from an invalid port.
        int port;  // -1: none
    };
    // Refused cases: no host, an empty port, port 0, ports above 65535, a sign, trailing letters,
    // a leading blank, and a second colon.
    const row rows[] = {
        {"tally1", true, "tally1", -1},
        {"tally1:2400", true, "tally1", 2400},
        {"10.1.2.3:65535", true, "10.1.2.3", 65535},
        {"tally1:1", true, "tally1", 1},
        {":2400", false, "", 0},
        {"tally1:", false, "", 0},
        {"tally1:0", false, "", 0},
        {"tally1:65536", false, "", 0},
        {"tally1:123456", false, "", 0},
        {"tally1:+24", false, "", 0},
        {"tally1:24x", false, "", 0},
        {"tally1: 24", false, "", 0},
        {"tally1:2400:1", false, "", 0},
    };
    for (const row& r : rows) {
        const auto name = split_server_name(r.text);
        ASSERT_EQ(name.has_value(), r.ok) << r.text;
        // Refused rows carry no host or port worth comparing.
        if (!r.ok) continue;
        EXPECT_EQ(name->host, r.host);
        EXPECT_EQ(name->port.has_value(), r.port >= 0) << r.text;
        if (r.port >= 0) {
            EXPECT_EQ(*name->port, r.port) << r.text;
        }
    }
}

// A list is comma-separated names, each following the single-name rules, with at most eight
// entries.
TEST(ClientServerName, ListsOfServers)
{
    // An entry without a port keeps an empty optional, as tally-b shows below.
    const auto list = client_detail::split_server_list("tally-a:2400,tally-b,10.0.0.3:1");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].host, "tally-a");
    EXPECT_EQ((*list)[0].port, 2400);
    EXPECT_EQ((*list)[1].host, "tally-b");
    EXPECT_FALSE((*list)[1].port.has_value());
    EXPECT_EQ((*list)[2].port, 1);
    // Eight entries are accepted; the nine-entry case below is refused, so eight is the limit.
    EXPECT_EQ(client_detail::split_server_list("a,b,c,d,e,f,g,h")->size(), 8u);
    // An empty entry anywhere, or one bad entry, refuses the whole list rather than skipping the
    // faulty part.
    for (const char* bad : {"", ",", "a,", ",a", "a,,b", "a:0,b", "a,b:x", "a,b,c,d,e,f,g,h,i"})
        EXPECT_FALSE(client_detail::split_server_list(bad).has_value()) << bad;
}

// What the brokers list is tried in their order, once each; a loopback entry names no server
// anyone here can reach by it, and this host's own server is reached through its port file.
TEST(ClientServerName, UsableEntriesOfTheBrokers)
{
    using client_detail::endpoint;
    // Endpoints are built from an address number and a port; `own` stands for this host's server.
    const endpoint lan_a{0x0A000001, 2400}, lan_b{0x0A000002, 2401}, own{0x0A000003, 2500};
    // other_loop and own_loop share a loopback address; own_loop also shares own's port.
    const endpoint other_loop{0x7F000101, 3000}, own_loop{0x7F000101, 2500};
    // lan_a appears twice, and the last entry has port 0.
    const std::vector<endpoint> listed = {
        other_loop, lan_a, own_loop, own, lan_b, lan_a, endpoint{0x0A000004, 0}};
    // With `own` known, the loopback entries, own itself, the second lan_a and the port-0 entry
    // are all dropped. What remains is lan_a then lan_b, in the order listed.
    EXPECT_EQ(client_detail::usable_entries(listed, own), (std::vector<endpoint>{lan_a, lan_b}));
    // Without a known own server, `own` is kept in its listed place; loopback entries, duplicates
    // and port 0 are still dropped.
    EXPECT_EQ(client_detail::usable_entries(listed, std::nullopt),
              (std::vector<endpoint>{lan_a, own, lan_b}));
}

// Timeout text is whole seconds from 1 to 3600, converted to milliseconds, as in 2 becoming 2000.
TEST(ClientServerName, TimeoutFromTheEnvironment)
{
    EXPECT_EQ(client_detail::timeout_from_text("2"), 2000u);
    EXPECT_EQ(client_detail::timeout_from_text("3600"), 3600000u);
    // Null, empty, zero, above 3600, fractional, negative, padded, suffixed or very large texts
    // all fall back to the library default rather than failing.
    for (const char* fallback :
         {static_cast<const char*>(nullptr), "", "0", "3601", "1.5", "-1", " 2", "2s", "99999"})
        EXPECT_EQ(client_detail::timeout_from_text(fallback), TALLY_DEFAULT_TIMEOUT_MS)
            << (fallback ? fallback : "(null)");
}

// A port file must hold only decimal digits for 1 to 65535, optionally followed by a single '\n'.
TEST(ClientPortFile, OnlyAPortAndOneLineEnd)
{
    EXPECT_EQ(parse_port_text("2400\n"), 2400);
    EXPECT_EQ(parse_port_text("2400"), 2400);
    EXPECT_EQ(parse_port_text("65535\n"), 65535);
    // Refused: empty text, a lone newline, out-of-range values, a second newline, blanks, a sign,
    // CRLF, a newline in the middle, hex, and leading zeros.
    for (const char* bad : {"", "\n", "0\n", "65536\n", "2400\n\n", " 2400\n", "2400 \n", "+2400\n",
                            "-1\n", "2400\r\n", "24\n00", "0x960\n", "002400\n"})
        EXPECT_FALSE(parse_port_text(bad).has_value()) << '"' << bad << '"';
    // The literal is split so that "\0" is not read together with the following "00" as one octal
    // escape. The explicit length 5 keeps the bytes after the NUL, so the parser must not stop at
    // the NUL and accept 24.
    EXPECT_FALSE(parse_port_text(std::string_view("24\0"
                                                  "00",
                                                  5))
                     .has_value());
}

// A temporary port file, and the library pointed at it.
class PortFile : public ::testing::Test {
protected:
    // Each test gets a fresh directory, and the library's port file path is redirected into it, so
    // the host's real port file is never read.
    void SetUp() override
    {
        char dir[] = "/tmp/tally_client_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/tallyd.port";
        // The path's storage is path_, which lives as long as the fixture.
        client_detail::set_port_file_path(path_.c_str());
        // No site list either: without a port file, the library would ask the brokers.
        glb_files().site = dir_ + "/glb_site.txt";
    }
    // Restores the default port file path and the broker file settings before removing the
    // directory, so later tests see the library as it was.
    void TearDown() override
    {
        client_detail::set_port_file_path(nullptr);
        reset_glb_files();
        std::system(("rm -rf " + dir_).c_str());
    }
    // std::ofstream truncates by default, so each write replaces the whole file.
    void write(const std::string& text) { std::ofstream(path_) << text; }

    std::string dir_, path_;
};

TEST_F(PortFile, ThisHostsServerIsFoundThroughIt)
{
    tally_server* s = nullptr;
    // With no file at all, the call fails and the handle stays null.
    EXPECT_EQ(tally_open(nullptr, &s), ls_server_not_found);  // no file
    EXPECT_EQ(s, nullptr);
    // 70000 is above the largest port, 65535.
    write("70000\n");
    EXPECT_EQ(tally_open("", &s), ls_server_not_found);
    // 4096 digits: a file far longer than any port text.
    write(std::string(4096, '1'));
    EXPECT_EQ(tally_open("localhost", &s), ls_server_not_found);
    // The port file path is switched to a symlink to a device, then restored to path_ after the
    // check.
    ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/link").c_str()), 0);
    client_detail::set_port_file_path((dir_ + "/link").c_str());
    EXPECT_EQ(tally_open("127.0.0.1", &s), ls_server_not_found);  // not a regular file
    client_detail::set_port_file_path(path_.c_str());

    // With a valid port file, all four ways of naming this host bind. Opening sends nothing, so no
    // server needs to run on port 2400.
    write("2400\n");
    for (const char* name : {static_cast<const char*>(nullptr), "", "localhost", "127.0.0.1"}) {
        ASSERT_EQ(tally_open(name, &s), 0u) << (name ? name : "(null)");
        ASSERT_NE(s, nullptr);
        tally_close(s);
    }
    // The environment names the server when the application does not.
    setenv("TALLY_SERVER", "127.0.0.1:", 1);
    // TALLY_SERVER is parsed by the same name rules. Its error is returned rather than falling
    // back to the port file.
    EXPECT_EQ(tally_open(nullptr, &s), tlib_bad_parameter);
    setenv("TALLY_SERVER", "127.0.0.1:2401", 1);
    // A valid TALLY_SERVER binds even though the port file names a different port.
    ASSERT_EQ(tally_open(nullptr, &s), 0u);
    tally_close(s);
    // Unset so that later tests in this process are not steered by the variable.
    unsetenv("TALLY_SERVER");
}

TEST(ClientOpen, ArgumentsRefused)
{
    // The handle starts as a non-null value so the test can see that a refused open writes null
    // into it.
    tally_server* s = reinterpret_cast<tally_server*>(1);
    EXPECT_EQ(tally_open("127.0.0.1:2400", nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_open("127.0.0.1:0", &s), tlib_bad_parameter);
    // A refused open resets the output handle to null, as checked here.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(tally_open(":2400", &s), tlib_bad_parameter);
    EXPECT_EQ(tally_open("127.0.0.1:2400,", &s), tlib_bad_parameter);
    // Binding sends nothing, so even an address that will not answer opens successfully; the
    // handle is then closed.
    EXPECT_EQ(tally_open("192.0.2.1:2400", &s), 0u);  // binding sends nothing
    tally_close(s);
    // Closing a null handle is accepted.
    tally_close(nullptr);
}

// A UDP port on loopback: one that never answers (bound, never read), or one where nothing
// listens (bound and closed again: the kernel says so at once).
class LoopbackPort {
public:
    // Binding to port 0 with a zeroed sockaddr lets the kernel pick a free port, and getsockname
    // reads back the port it chose.
    explicit LoopbackPort(bool keep)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        // The port comes back in network byte order; ntohs converts it for name().
        port_ = ntohs(a.sin_port);
        // Closing right away frees the port, so datagrams sent to it find no listener.
        if (!keep) close();
    }
    ~LoopbackPort() { close(); }
    std::string name() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Setting fd_ to -1 makes close idempotent, so the destructor does nothing after an early
    // close.
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    int port_ = 0;
};

// Each server of a list is given the binding's time and no more, then the next is tried; the
// failure names the last one tried.
TEST(ClientDeadline, EachServerInTurnThenCommunicationsFailure)
{
    // Both ports are made once and shared by every row; `silent` stays bound for the whole test.
    const LoopbackPort silent(true), dead(false);
    using clock = std::chrono::steady_clock;
    // Unset so that an earlier setting cannot affect the bindings made here.
    unsetenv("TALLY_SERVER");
    struct row {
        const char* timeout_env;  // TALLY_TIMEOUT at tally_open
        std::uint32_t set_ms;     // tally_set_timeout afterwards, 0: none
        std::string servers;
        std::string last;
        int least_ms, most_ms;
    };
    // Row 1: with a 300 ms limit per server, silent uses its 300 ms and dead then fails at once,
    // so the last server tried is dead. Row 2: TALLY_TIMEOUT "1" means 1000 ms on silent alone.
    // Row 3: dead fails without waiting out the default. least_ms is kept below the limit to allow
    // for clock slack.
    const row rows[] = {
        {nullptr, 300, silent.name() + "," + dead.name(), dead.name(), 250, 2000},
        {"1", 0, silent.name(), silent.name(), 900, 3000},
        {nullptr, 0, dead.name(), dead.name(), 0, 1000},  // known at once, not after 5 s
    };
    for (const row& r : rows) {
        if (r.timeout_env)
            setenv("TALLY_TIMEOUT", r.timeout_env, 1);
        else
            unsetenv("TALLY_TIMEOUT");
        tally_server* s = nullptr;
        // Opening only parses the list; nothing is sent until the info call below.
        ASSERT_EQ(tally_open(r.servers.c_str(), &s), 0u) << r.servers;
        if (r.set_ms) {
            ASSERT_EQ(tally_set_timeout(s, r.set_ms), 0u);
        }
        const clock::time_point start = clock::now();
        tally_server_info info;
        // Every row ends in rpc_comm_failure, whether the servers were silent or refused.
        EXPECT_EQ(tally_get_server_info(s, &info), rpc_comm_failure) << r.servers;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
        EXPECT_GE(ms.count(), r.least_ms) << r.servers;
        EXPECT_LE(ms.count(), r.most_ms) << r.servers;
        char address[64];
        // The address reported after the failure is the last server tried, not the first in the
        // list.
        EXPECT_EQ(std::string(tally_server_address(s, address, sizeof address)), r.last);
        tally_close(s);
    }
    unsetenv("TALLY_TIMEOUT");
    // Both calls must handle a null binding: tally_set_timeout returns tlib_not_bound.
    EXPECT_EQ(tally_set_timeout(nullptr, 1), tlib_not_bound);
    char address[8] = "x";
    // The buffer starts as "x", so the check sees that a null binding overwrites it with an empty
    // string.
    EXPECT_STREQ(tally_server_address(nullptr, address, sizeof address), "");
}

// --- two servers on loopback ports --------------------------------------------------------

// A license server in a child process: it holds the vendors it was given, grants ids from
// its own base, and knows only the grants it made.
struct fake_server {
    // Static state lets the handlers, which are plain functions, reach it. Each child process gets
    // its own copy, so the two servers do not share vendors, grants or ids.
    static inline std::vector<uuid_t> vendors;
    static inline std::vector<std::uint64_t> grants;
    static inline std::uint64_t next_id = 0;

    static bool holds(const uuid_t& v)
    {
        return std::find(vendors.begin(), vendors.end(), v) != vendors.end();
    }
    static bool knows(std::uint64_t id)
    {
        return std::find(grants.begin(), grants.end(), id) != grants.end();
    }
    // Unknown vendors get ls_no_such_vendor, which makes a binding move on to the next server in
    // its list. Otherwise the next id is handed out and remembered as granted.
    static void request(handle_t, ls_Request_License_op::args& a)
    {
        if (!holds(a.vendor)) {
            a.status = ls_no_such_vendor;
            return;
        }
        a.id = next_id++;
        grants.push_back(a.id);
        a.status = status_ok;
    }
    // A grant this process never made, or has released, is reported as ls_no_longer_granted; this
    // is the status the library answers by asking again.
    static void check(handle_t, ls_Check_op::args& a)
    {
        a.status = knows(a.trans_id) ? status_ok : ls_no_longer_granted;
    }
    // The status is decided before the erase, so releasing a known grant returns status_ok. A
    // second release of the same id gets ls_no_active_license.
    static void release(handle_t, ls_Release_op::args& a)
    {
        a.status = knows(a.trans_id) ? status_ok : ls_no_active_license;
        std::erase(grants, a.trans_id);
    }

    // Serves until killed; the parent learns the port.
    static pid_t start(std::vector<uuid_t> held, std::uint64_t first_id, std::string& name)
    {
        // serve_in_child fills `port`; the lambda loads the state and registers the request, check
        // and release handlers.
        std::uint16_t port = 0;
        const pid_t pid = serve_in_child(
            [&] {
                vendors = std::move(held);
                next_id = first_id;
                status_t st;
                rpc::register_mgr(
                    uuid::nil, ls_v1::spec, ls_v1::server_epv(),
                    ls_v1::managers<rpc_mgr<ls_Request_License_op, request>,
                                    rpc_mgr<ls_Check_op, check>, rpc_mgr<ls_Release_op, release>>(),
                    st);
            },
            port);
        // The name is returned through `name` in host:port form, ready for a server list.
        name = "127.0.0.1:" + std::to_string(port);
        return pid;
    }
};

// Server a holds only `shared` and grants ids from 100; server b holds both vendors and grants ids
// from 200. The binding lists a first, then b, with 1000 ms per server.
class TwoServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("TALLY_SERVER");
        unsetenv("TALLY_TIMEOUT");
        ASSERT_EQ(tally_uuid_parse("3bd624ea7000.0d.00.00.80.9c.00.00.00", &shared_), 0u);
        ASSERT_EQ(tally_uuid_parse("4ca0fd5cf000.0d.00.02.1a.9a.00.00.00", &solo_), 0u);
        // The distinct id bases let a test tell, from a grant's id alone, which server made it.
        a_ = fake_server::start({uuid::from_bytes(shared_.bytes)}, 100, a_name_);
        b_ = fake_server::start({uuid::from_bytes(shared_.bytes), uuid::from_bytes(solo_.bytes)},
                                200, b_name_);
        ASSERT_GT(a_, 0);
        ASSERT_GT(b_, 0);
        // s_ is opened only after both children report their ports, since the names are needed to
        // build the list.
        ASSERT_EQ(tally_open((a_name_ + "," + b_name_).c_str(), &s_), 0u);
        ASSERT_EQ(tally_set_timeout(s_, 1000), 0u);
    }
    void TearDown() override
    {
        tally_close(s_);
        // std::ref lets stop reset each pid to -1, so a server a test already stopped is not
        // killed twice.
        for (pid_t& p : {std::ref(a_), std::ref(b_)}) stop(p);
    }
    static void stop(pid_t& pid)
    {
        if (pid <= 0) return;
        // SIGKILL gives the server no chance to answer; waitpid then reaps the child.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // A request for product 4, version 1.0, one token, made by user "holder"; the other fields are
    // left zeroed.
    tally_request request_of(const tally_uuid& vendor) const
    {
        tally_request rq{};
        rq.vendor = vendor;
        rq.product = 4;
        rq.version = "1.0";
        rq.tokens = 1;
        rq.user_name = "holder";
        return rq;
    }
    std::string address() const
    {
        char text[64];
        return tally_server_address(s_, text, sizeof text);
    }
    // A grant of the vendor, which must come with this id from this server.
    tally_grant granted(const tally_uuid& vendor, std::uint64_t id, const std::string& by)
    {
        // The helper uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used
        // in functions returning void.
        const tally_request rq = request_of(vendor);
        tally_grant g{};
        EXPECT_EQ(tally_request_license(s_, &rq, &g), 0u);
        EXPECT_EQ(g.id, id);
        EXPECT_EQ(address(), by);
        return g;
    }

    tally_uuid shared_{}, solo_{};
    pid_t a_ = -1, b_ = -1;
    std::string a_name_, b_name_;
    tally_server* s_ = nullptr;
};

// The first server of the list does not hold the vendor: the second, which does, serves the
// request, and the binding stays with it.
TEST_F(TwoServers, TheServerThatHoldsTheVendorServes)
{
    // Server a does not hold `solo`, so b grants id 200. The binding stays with b, so the check-in
    // and release below reach the server that knows the grant.
    tally_grant g = granted(solo_, 200, b_name_);
    EXPECT_EQ(tally_check_in(s_, &g, 0), 0u);
    EXPECT_EQ(tally_release(s_, &g), 0u);

    // A binding to a alone has no next server, so ls_no_such_vendor reaches the caller.
    tally_server* only_a = nullptr;
    ASSERT_EQ(tally_open(a_name_.c_str(), &only_a), 0u);
    const tally_request rq = request_of(solo_);
    EXPECT_EQ(tally_request_license(only_a, &rq, &g), ls_no_such_vendor);
    tally_close(only_a);
}

// The only server that may hold the vendor does not answer, the one that answers does not
// hold it: the caller learns that a server could not be reached, and which, not that the
// vendor does not exist.
TEST_F(TwoServers, AVendorThatOnlyASilentServerMayHoldIsUnreachableNotMissing)
{
    // b is killed before the binding is made, and the new list puts b ahead of a.
    stop(b_);
    tally_server* silent_first = nullptr;
    ASSERT_EQ(tally_open((b_name_ + "," + a_name_).c_str(), &silent_first), 0u);
    ASSERT_EQ(tally_set_timeout(silent_first, 1000), 0u);
    const tally_request rq = request_of(solo_);
    tally_grant g{};
    // The status is rpc_comm_failure rather than a's ls_no_such_vendor, and the address names b,
    // the server that could not be reached.
    EXPECT_EQ(tally_request_license(silent_first, &rq, &g), rpc_comm_failure);
    char text[64];
    EXPECT_EQ(std::string(tally_server_address(silent_first, text, sizeof text)), b_name_);
    tally_close(silent_first);
}

// The server that granted dies: the check-in goes to the next, which does not know the grant,
// so the same is asked for there; the grant reports the move and its new id, and is released
// where it now is.
TEST_F(TwoServers, AGrantFollowsItsHolderToTheNextServer)
{
    // `shared` is held by both servers, so a, as the first in the list, grants it with id 100.
    tally_grant g = granted(shared_, 100, a_name_);
    stop(a_);
    const auto start = std::chrono::steady_clock::now();
    // a is gone, so the check-in reaches b, which answers ls_no_longer_granted for id 100. The
    // library then asks b for the same tokens and reports tlib_grant_moved.
    EXPECT_EQ(tally_check_in(s_, &g, 0), tlib_grant_moved);
    // The failure to reach a's closed port is known at once; the bound leaves room for at most one
    // 1000 ms wait plus slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The grant is rewritten in place with b's id.
    EXPECT_EQ(g.id, 200u);
    EXPECT_EQ(address(), b_name_);
    // The moved grant now checks in and releases normally at b.
    EXPECT_EQ(tally_check_in(s_, &g, 0), 0u);
    EXPECT_EQ(tally_release(s_, &g), 0u);
    // A grant the answering server made and then lost is not asked for again.
    EXPECT_EQ(tally_check_in(s_, &g, 0), ls_no_longer_granted);
}

// Calls whose arguments are wrong return at once: nothing was sent to the port, where no
// server would answer.
class Refused : public ::testing::Test {
protected:
    // Port 9 on loopback: a call that reached the network would wait for the timeout, so
    // TearDown's one-second bound catches any call that sent something.
    void SetUp() override
    {
        ASSERT_EQ(tally_open("127.0.0.1:9", &s_), 0u);
        ASSERT_EQ(tally_uuid_parse("3bd624ea7000.0d.00.00.80.9c.00.00.00", &rq_.vendor), 0u);
        rq_.product = 4;
        rq_.version = "1.0";
        rq_.tokens = 1;
        // grant_ looks like a real grant: a nonzero id, a terminated version, and not queued.
        grant_.id = 1;
        std::strcpy(grant_.version, "1.0");
        start_ = std::chrono::steady_clock::now();
    }
    void TearDown() override
    {
        tally_close(s_);
        // Every test in this fixture must finish within one second.
        EXPECT_LT(std::chrono::steady_clock::now() - start_, std::chrono::seconds(1));
    }

    tally_server* s_ = nullptr;
    tally_request rq_{};
    tally_grant grant_{};
    std::chrono::steady_clock::time_point start_;
};

TEST_F(Refused, Requests)
{
    tally_grant g;
    // The same text serves for the user, host, display and text fields.
    const std::string long_text(128, 'x');  // one more than a text can carry
    struct row {
        const char* what;
        void (*change)(tally_request&, const std::string&);
        tally_status status;
    };
    // Each row changes one field of the valid rq_ and names the status expected.
    const row rows[] = {
        {"no tokens", [](tally_request& r, const std::string&) { r.tokens = 0; },
         tlib_bad_parameter},
        {"negative", [](tally_request& r, const std::string&) { r.tokens = -1; },
         tlib_bad_parameter},
        {"type", [](tally_request& r, const std::string&) { r.type = 1; }, tlib_bad_parameter},
        {"no version", [](tally_request& r, const std::string&) { r.version = nullptr; },
         tlib_bad_parameter},
        {"long version", [](tally_request& r, const std::string&) { r.version = "123456789012"; },
         tlib_bad_parameter},
        {"long user", [](tally_request& r, const std::string& t) { r.user_name = t.c_str(); },
         tlib_bad_parameter},
        {"long host", [](tally_request& r, const std::string& t) { r.host_name = t.c_str(); },
         tlib_bad_parameter},
        {"long display", [](tally_request& r, const std::string& t) { r.display = t.c_str(); },
         tlib_bad_parameter},
        {"long text", [](tally_request& r, const std::string& t) { r.text = t.c_str(); },
         tlib_bad_parameter},
        {"nil vendor", [](tally_request& r, const std::string&) { r.vendor = tally_uuid{}; },
         tlib_bad_vendor_id},
    };
    // The three request calls must check their arguments the same way.
    for (const row& r : rows) {
        tally_request rq = rq_;
        r.change(rq, long_text);
        EXPECT_EQ(tally_request_license(s_, &rq, &g), r.status) << r.what;
        EXPECT_EQ(tally_request_or_queue(s_, &rq, &g), r.status) << r.what;
        // Even with a poll and timeout of 1 second each, a refused request returns before any
        // waiting.
        EXPECT_EQ(tally_request_and_wait(s_, &rq, &g, 1, 1, nullptr, nullptr), r.status) << r.what;
    }
    // With every other argument valid, a null binding gives tlib_not_bound rather than
    // tlib_bad_parameter.
    EXPECT_EQ(tally_request_license(nullptr, &rq_, &g), tlib_not_bound);
    EXPECT_EQ(tally_request_license(s_, nullptr, &g), tlib_bad_parameter);
    EXPECT_EQ(tally_request_license(s_, &rq_, nullptr), tlib_bad_parameter);
}

TEST_F(Refused, GrantsAndPlaces)
{
    // A grant is not a place in the queue, and the other way round.
    EXPECT_EQ(tally_wait_status(s_, &grant_), tlib_not_waiting);
    EXPECT_EQ(tally_wait_remove(s_, &grant_), tlib_not_waiting);
    tally_grant place = grant_;
    // Setting the queued flag turns the grant into a place in the queue, which release and
    // check-in refuse.
    place.queued = 1;
    EXPECT_EQ(tally_release(s_, &place), tlib_bad_parameter);
    EXPECT_EQ(tally_check_in(s_, &place, 0), tlib_bad_parameter);
    // An interval of 0x80000000 is refused as a check-in argument.
    EXPECT_EQ(tally_check_in(s_, &grant_, 0x80000000u), tlib_bad_parameter);
    // A version the library could not have filled in.
    tally_grant unterminated = grant_;
    // The version field is filled to its full size with no terminator.
    std::memset(unterminated.version, 'v', sizeof unterminated.version);
    EXPECT_EQ(tally_release(s_, &unterminated), tlib_bad_parameter);
    EXPECT_EQ(tally_check_in(s_, &unterminated, 0), tlib_bad_parameter);
    EXPECT_EQ(tally_release(s_, nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_release(nullptr, &grant_), tlib_not_bound);
    EXPECT_EQ(tally_check_in(nullptr, &grant_, 0), tlib_not_bound);
    EXPECT_EQ(tally_wait_status(nullptr, &place), tlib_not_bound);
}

TEST_F(Refused, Listings)
{
    std::uint32_t n;
    // A null version, a null output, or a null vendor is refused before anything is sent.
    EXPECT_EQ(tally_wait_queue_size(s_, &rq_.vendor, 4, nullptr, &n), tlib_bad_parameter);
    EXPECT_EQ(tally_wait_queue_size(s_, &rq_.vendor, 4, "1.0", nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_wait_queue_size(s_, nullptr, 4, "1.0", &n), tlib_bad_parameter);
    EXPECT_EQ(tally_wait_queue_size(nullptr, &rq_.vendor, 4, "1.0", &n), tlib_not_bound);
    tally_user users[2];
    std::size_t count;
    int more;
    std::uint32_t total;
    // A null array is refused even though room for 2 users is claimed.
    EXPECT_EQ(tally_current_users(s_, &rq_.vendor, 4, "1.0", nullptr, 2, &count, &more, &total),
              tlib_bad_parameter);
    EXPECT_EQ(
        tally_current_users(s_, &rq_.vendor, 4, "123456789012", users, 2, &count, &more, &total),
        tlib_bad_parameter);
    EXPECT_EQ(tally_current_users(s_, &rq_.vendor, 4, "1.0", users, 2, nullptr, &more, &total),
              tlib_bad_parameter);
    tally_product products[2];
    EXPECT_EQ(tally_products(s_, nullptr, products, 2, &count, &more), tlib_bad_parameter);
    EXPECT_EQ(tally_products(s_, &rq_.vendor, nullptr, 2, &count, &more), tlib_bad_parameter);
    EXPECT_EQ(tally_products(s_, &rq_.vendor, products, 2, nullptr, &more), tlib_bad_parameter);
    EXPECT_EQ(tally_products(nullptr, &rq_.vendor, products, 2, &count, &more), tlib_not_bound);
    tally_uuid id;
    // An empty name and a 32-character name are both refused as vendor names.
    EXPECT_EQ(tally_vendor_by_name(s_, "", &id), tlib_bad_parameter);
    EXPECT_EQ(tally_vendor_by_name(s_, std::string(32, 'v').c_str(), &id), tlib_bad_parameter);
    EXPECT_EQ(tally_vendor_by_name(s_, "Corvid", nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_vendor_by_name(nullptr, "Corvid", &id), tlib_not_bound);
    EXPECT_EQ(tally_get_server_info(s_, nullptr), tlib_bad_parameter);
    // When both the binding and the output are null, tlib_not_bound is returned, so the binding is
    // checked first.
    EXPECT_EQ(tally_get_server_info(nullptr, nullptr), tlib_not_bound);
    tally_rpc_stats stats;
    EXPECT_EQ(tally_rpc_statistics(s_, nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_rpc_statistics(nullptr, &stats), tlib_not_bound);
    std::uint32_t start, expiry;
    EXPECT_EQ(tally_license_dates(s_, nullptr, 4, "1.0", TALLY_CONCURRENT, &start, &expiry),
              tlib_bad_parameter);
    EXPECT_EQ(
        tally_license_dates(s_, &rq_.vendor, 4, "123456789012", TALLY_CONCURRENT, &start, &expiry),
        tlib_bad_parameter);
    EXPECT_EQ(tally_license_dates(s_, &rq_.vendor, 4, "1.0", TALLY_CONCURRENT, nullptr, &expiry),
              tlib_bad_parameter);
    EXPECT_EQ(
        tally_license_dates(nullptr, &rq_.vendor, 4, "1.0", TALLY_CONCURRENT, &start, &expiry),
        tlib_not_bound);
}

// Administration: names that no record can hold, records that cannot be stored, and missing
// places for the answers.
TEST_F(Refused, Administration)
{
    // `longest` fits exactly, so the calls that use it below are refused for some other argument;
    // `too_long` is one character over.
    const std::string longest(TALLY_NAME_MAX, 'n'), too_long(TALLY_NAME_MAX + 1, 'n');
    const tally_uuid& vendor = rq_.vendor;
    for (const char* bad : {static_cast<const char*>(nullptr), "", too_long.c_str()}) {
        // Null is printed as "null", and texts are quoted, in the failure message.
        const std::string what = bad ? '"' + std::string(bad) + '"' : "null";
        EXPECT_EQ(tally_add_vendor(s_, &vendor, bad), tlib_bad_parameter) << what;
        EXPECT_EQ(tally_rename_vendor(s_, &vendor, bad), tlib_bad_parameter) << what;
        EXPECT_EQ(tally_rename_product(s_, &vendor, 4, bad), tlib_bad_parameter) << what;
        tally_product p;
        EXPECT_EQ(tally_product_by_name(s_, &vendor, bad, &p), tlib_bad_parameter) << what;
    }
    // The name fits, so the refusal comes from the null vendor pointer.
    EXPECT_EQ(tally_add_vendor(s_, nullptr, longest.c_str()), tlib_bad_parameter);
    const tally_uuid nil{};
    // A nil vendor id gets its own status, distinct from a plain bad parameter.
    EXPECT_EQ(tally_add_vendor(s_, &nil, longest.c_str()), tlib_bad_vendor_id);
    EXPECT_EQ(tally_add_vendor(nullptr, &vendor, longest.c_str()), tlib_not_bound);
    EXPECT_EQ(tally_delete_vendor(s_, nullptr), tlib_bad_parameter);
    // Key texts are the server's to judge; the library refuses only what the call cannot carry.
    const std::string key_too_long(1024, 'k');
    EXPECT_EQ(tally_add_keyed_vendor(s_, &vendor, longest.c_str(), key_too_long.c_str()),
              tlib_bad_parameter);
    EXPECT_EQ(tally_add_keyed_vendor(nullptr, &vendor, longest.c_str(), "k"), tlib_not_bound);
    tally_product installed;
    for (const char* bad : {static_cast<const char*>(nullptr), "", key_too_long.c_str()})
        EXPECT_EQ(tally_install_license_key(s_, bad, &installed), tlib_bad_parameter);
    EXPECT_EQ(tally_install_license_key(s_, "TLY1.k.k", nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_install_license_key(nullptr, "TLY1.k.k", &installed), tlib_not_bound);
    EXPECT_EQ(tally_delete_product(s_, nullptr, 4, 1), tlib_bad_parameter);

    // A record that passes every check. Zero-initialising it leaves a terminator after
    // TALLY_ANNOTATION_MAX annotation characters, which is what the unterminated-annotation row
    // removes.
    tally_product good{};
    good.product = 7;
    std::strcpy(good.name, "Widget");
    std::strcpy(good.version, "2.0");
    good.licenses = 3;
    std::memset(good.annotation, 'a', TALLY_ANNOTATION_MAX);  // the longest: it fits
    struct row {
        const char* what;
        void (*change)(tally_product&);
    };
    const row rows[] = {
        {"no name", [](tally_product& p) { p.name[0] = '\0'; }},
        {"unterminated name", [](tally_product& p) { std::memset(p.name, 'n', sizeof p.name); }},
        {"unterminated version",
         [](tally_product& p) { std::memset(p.version, 'v', sizeof p.version); }},
        {"unterminated annotation",
         [](tally_product& p) { std::memset(p.annotation, 'a', sizeof p.annotation); }},
        {"negative licenses", [](tally_product& p) { p.licenses = -1; }},
        {"unknown type", [](tally_product& p) { p.type = 1; }},
        {"the type of nothing stored", [](tally_product& p) { p.type = 5; }},
    };
    tally_product stored;
    for (const row& r : rows) {
        tally_product p = good;
        r.change(p);
        // Each row is refused with tlib_bad_parameter, with no server involved.
        EXPECT_EQ(tally_add_product(s_, &vendor, &p, &stored), tlib_bad_parameter) << r.what;
    }
    EXPECT_EQ(tally_add_product(s_, &vendor, &good, nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_add_product(s_, nullptr, &good, &stored), tlib_bad_parameter);
    EXPECT_EQ(tally_add_product(nullptr, &vendor, &good, &stored), tlib_not_bound);

    tally_vendor vendors[2];
    std::size_t count;
    int more, valid;
    // Only 8 bytes: enough for the argument checks, since the call is refused before any message
    // is written.
    char message[8];
    EXPECT_EQ(tally_vendors(s_, nullptr, 2, &count, &more), tlib_bad_parameter);
    EXPECT_EQ(tally_vendors(s_, vendors, 2, nullptr, &more), tlib_bad_parameter);
    EXPECT_EQ(tally_vendors(nullptr, vendors, 2, &count, &more), tlib_not_bound);
    EXPECT_EQ(tally_server_locking_id(s_, nullptr), tlib_bad_parameter);
    EXPECT_EQ(tally_check_user_file(s_, nullptr, message, sizeof message), tlib_bad_parameter);
    // A null message buffer is refused even when a size is given.
    EXPECT_EQ(tally_check_user_file(s_, &valid, nullptr, 8), tlib_bad_parameter);
    EXPECT_EQ(tally_check_user_file(nullptr, &valid, message, sizeof message), tlib_not_bound);
}

TEST_F(Refused, TheLog)
{
    // The page has exactly TALLY_LOG_PAGE entries; one fewer is refused below, so a page must have
    // room for at least that many.
    std::vector<tally_log_entry> page(TALLY_LOG_PAGE);
    std::size_t count;
    std::uint32_t cursor = 0;
    const std::string too_long(TALLY_NAME_MAX + 1, 'n');
    // Eleven user names are refused, as the first row checks.
    const char* eleven[11] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    const char* bad_name[] = {too_long.c_str()};
    const char* missing[] = {nullptr};
    struct row {
        const char* what;
        void (*change)(tally_log_query&);
    };
    // Static pointers let captureless lambdas, which convert to the row's plain function pointer,
    // reach these local arrays.
    static const char* const* eleven_names = eleven;
    static const char* const* long_names = bad_name;
    static const char* const* null_names = missing;
    const row rows[] = {
        {"eleven users", [](tally_log_query& q) { q.users = eleven_names, q.user_count = 11; }},
        {"a long vendor", [](tally_log_query& q) { q.vendors = long_names, q.vendor_count = 1; }},
        {"a null product",
         [](tally_log_query& q) { q.products = null_names, q.product_count = 1; }},
        {"names not given", [](tally_log_query& q) { q.user_count = 1; }},
        {"from after until", [](tally_log_query& q) { q.from = 2, q.until = 1; }},
    };
    for (const row& r : rows) {
        // The query is zeroed for each row, so each refusal comes from that row's change alone.
        tally_log_query q{};
        r.change(q);
        EXPECT_EQ(tally_log_report(s_, &q, &cursor, page.data(), page.size(), &count),
                  tlib_bad_parameter)
            << r.what;
    }
    const tally_log_query all{};
    // A page one entry short of TALLY_LOG_PAGE is refused.
    EXPECT_EQ(tally_log_report(s_, &all, &cursor, page.data(), TALLY_LOG_PAGE - 1, &count),
              tlib_bad_parameter);
    // The cursor pointer is required.
    EXPECT_EQ(tally_log_report(s_, &all, nullptr, page.data(), page.size(), &count),
              tlib_bad_parameter);
    EXPECT_EQ(tally_log_report(nullptr, &all, &cursor, page.data(), page.size(), &count),
              tlib_not_bound);
    // The text is one character over TALLY_LOG_TEXT_MAX, despite its name.
    const std::string longest_text(TALLY_LOG_TEXT_MAX + 1, 't');
    EXPECT_EQ(tally_log_message(s_, &rq_.vendor, longest_text.c_str()), tlib_bad_parameter);
    EXPECT_EQ(tally_log_message(s_, &rq_.vendor, nullptr), tlib_bad_parameter);
    // Log cleanup with a null binding returns tlib_not_bound.
    EXPECT_EQ(tally_log_cleanup(nullptr, 1), tlib_not_bound);
}

}  // namespace
}  // namespace tally
