// The runtime end to end on loopback sockets: calls through the stubs, the server's answers
// to crafted packets, activities, failures of the client's wait, and calls between
// processes.  Time is virtual where every peer runs in the test process.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/host.h"
#include "rpc/activity.h"
#include "rpc/client.h"
#include "rpc/conversation.h"
#include "rpc/debug.h"
#include "rpc/internal.h"
#include "rpc/loop.h"
#include "rpc/management.h"
#include "rpc/server.h"
#include "rpc/test_interface.h"

namespace tally {
namespace {

using namespace testing_if;

constexpr std::uint32_t loopback = 0x7F000001;

void reset_runtime()
{
    rpc::reset_client();
    rpc::reset_server();
    rpc::reset_loop();
    rpc::reset_xmit();
    rpc::lossy = rpc::debug = 0;
}

// A socket of the test that plays a peer with crafted packets.
struct raw_peer {
    int fd = -1;
    socket_addr_t addr;
    explicit raw_peer(std::uint16_t port = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(loopback);
        in.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) std::abort();
        socklen_t size = sizeof in;
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
        socket::from_local_rep(in, addr);
    }
    ~raw_peer() { close(fd); }
    void send(const rpc_pkt_t& pkt, const socket_addr_t& to) { rpc::sendto(fd, pkt, to, 16); }
    std::vector<rpc_pkt_t> received()
    {
        std::vector<rpc_pkt_t> out;
        rpc_pkt_t pkt;
        socket_addr_t from;
        std::uint32_t from_len;
        status_t st;
        for (rpc_rcv r; (r = rpc::recvfrom(fd, pkt, from, from_len, st)) != rpc_rcv::nothing;)
            if (r == rpc_rcv::ok) out.push_back(pkt);
        return out;
    }
};

uuid_t activity(std::uint32_t n)
{
    uuid_t u;
    u.time_high = 0xAC000000 | n;
    u.family = 2;
    return u;
}

// A request of the echo interface, as a client of activity `act` would send it.
rpc_pkt_t echo_request(const uuid_t& act, std::uint32_t seq, std::uint16_t opnum,
                       std::uint8_t flags, std::uint32_t id = 1, std::size_t in_len = 4)
{
    rpc_pkt_t pkt;
    pkt.hdr.ptype = rpc_request;
    pkt.hdr.flags = std::uint8_t(rpc_f_blast_ok | flags);
    pkt.hdr.if_id = echo_if_spec.id;
    pkt.hdr.if_vers = echo_if_spec.vers;
    pkt.hdr.actuid = act;
    pkt.hdr.seq = seq;
    pkt.hdr.opnum = opnum;
    echo_args a;
    a.id = id;
    a.reply_len = 8;
    a.in.max = std::uint16_t(in_len);
    a.in.elems.assign(in_len, 1);
    rpc_writer w(pkt);
    rpc_marshal_request<echo_op>(w, a);
    w.finish();
    return pkt;
}

rpc_pkt_t control(const rpc_pkt_t& request, std::uint8_t ptype)
{
    rpc_pkt_t pkt;
    pkt.hdr = request.hdr;
    pkt.hdr.ptype = ptype;
    pkt.hdr.len = 0;
    return pkt;
}

status_t body_status(const rpc_pkt_t& pkt)
{
    status_t st;
    rpc::get_pkt_body_st(pkt, st);
    return st;
}

std::vector<std::uint8_t> types(const std::vector<rpc_pkt_t>& pkts)
{
    std::vector<std::uint8_t> t;
    for (const rpc_pkt_t& p : pkts) t.push_back(p.hdr.ptype);
    return t;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override
    {
        uuid::set_last_uuid_path(uuid_path_);
        reset_runtime();
        clock::freeze({1700000000, 0});
        rpc::set_virtual_time(true);
        status_t st;
        std::uint32_t len;
        rpc::use_family(socket_family_ip, server_addr_, len, st);
        ASSERT_EQ(st, status_ok);
        server_addr_ = socket_inet_addr(loopback, socket::inq_port(server_addr_, len, st));
        register_echo(st);
        ASSERT_EQ(st, status_ok);
        rpc::set_serve_while_calling(true);
        executions.clear();
        inside_manager = nullptr;
    }
    void TearDown() override
    {
        for (handle_t h : handles_) {
            status_t st;
            rpc::free_handle(h, st);
        }
        reset_runtime();
        clock::reset();
        std::remove(uuid_path_.c_str());
    }

    handle_t bind(const socket_addr_t& to)
    {
        status_t st;
        handle_t h = rpc::bind(uuid::nil, to, 16, st);
        EXPECT_EQ(st, status_ok);
        handles_.push_back(h);
        return h;
    }
    handle_t bind_server() { return bind(server_addr_); }
    // Serves what waits on the server socket.
    void serve() { rpc::loop_turn(-1, 0); }
    std::int64_t seconds() const { return clock::seconds() - 1700000000; }

    std::string uuid_path_ = "/tmp/rpc_call_test_uuid." + std::to_string(getpid());
    socket_addr_t server_addr_;
    std::vector<handle_t> handles_;
};

TEST_F(Runtime, CallsThroughTheStubsWithFragmentsBothWays)
{
    handle_t h = bind_server();
    EXPECT_EQ(call_echo<echo_op>(h, 1, 10, 10), status_ok);
    // The second call goes straight to the learned server, with both hints.
    EXPECT_NE(h->hdr.ihint, rpc_no_hint);
    EXPECT_NE(h->hdr.ahint, rpc_no_hint);
    EXPECT_NE(h->hdr.server_boot, 0u);
    const std::uint32_t requests_before = rpc::stats.pstats[rpc_request].sent;
    EXPECT_EQ(call_echo<echo_op>(h, 2, 2000, 3000), status_ok);
    EXPECT_EQ(rpc::stats.pstats[rpc_request].sent - requests_before, 3u);
    EXPECT_EQ(call_echo<echo_idem_op>(h, 3, 3000, 5000), status_ok);
    EXPECT_EQ(executions, (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(seconds(), 0);  // nothing waited for a time-out

    unserved_op::args none;
    echo_if::call<unserved_op>(h, none);
    EXPECT_EQ(none.status, rpc_op_rng_error);
}

TEST_F(Runtime, LossyOnBothSidesEveryCallCompletesAndRunsOnce)
{
    rpc::lossy = 1;
    std::srand(11);
    ::testing::internal::CaptureStderr();
    handle_t h = bind_server();
    constexpr std::uint32_t calls = 1000;
    int failures = 0;
    for (std::uint32_t id = 1; id <= calls; ++id) {
        if (call_echo<echo_op>(h, id, 1500 + id % 700, 2500 - id % 900) != status_ok) ++failures;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(executions.size(), calls);
    for (const auto& [id, n] : executions) EXPECT_EQ(n, 1) << "call " << id;
    EXPECT_NE(log.find("Drop pkt"), std::string::npos);
    EXPECT_NE(log.find("Re-xmit pkt"), std::string::npos);
}

TEST_F(Runtime, PacketsRefusedBeforeExecution)
{
    raw_peer client;
    const uuid_t act = activity(1);
    struct {
        const char* what;
        rpc_pkt_t pkt;
        status_t reject;  // 0: no answer at all
    } cases[] = {
        {"another boot time", echo_request(act, 1, 0, rpc_f_idempotent), rpc_wrong_boot_time},
        {"activity hint 200", echo_request(act, 1, 0, rpc_f_idempotent), 0},
        {"interface hint 40", echo_request(act, 1, 0, rpc_f_idempotent), 0},
        {"opnum = count", echo_request(act, 1, echo_if_spec.opcnt, rpc_f_idempotent),
         rpc_op_rng_error},
        {"broadcast opnum = count",
         echo_request(act, 1, echo_if_spec.opcnt, rpc_f_idempotent | rpc_f_broadcast), 0},
        {"unknown interface", echo_request(act, 1, 0, rpc_f_idempotent), rpc_unk_if},
        {"a response to a server", control(echo_request(act, 1, 0, 0), rpc_response), 0},
    };
    cases[0].pkt.hdr.server_boot = 12345;
    cases[1].pkt.hdr.ahint = 200;
    cases[2].pkt.hdr.ihint = 40;
    cases[5].pkt.hdr.if_vers = 9;
    for (auto& c : cases) {
        client.send(c.pkt, server_addr_);
        serve();
        const auto got = client.received();
        if (c.reject == 0) {
            EXPECT_TRUE(got.empty()) << c.what;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.what;
            EXPECT_EQ(got[0].hdr.ptype, rpc_reject) << c.what;
            EXPECT_EQ(body_status(got[0]), c.reject) << c.what;
        }
    }
    EXPECT_TRUE(executions.empty());

    // Another protocol version: a "reject" in a header of its own.
    std::uint8_t datagram[rpc_pkt_hdr_size] = {3};
    sockaddr_in to;
    socket::to_local_rep(server_addr_, to);
    sendto(client.fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    serve();
    const auto got = client.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.ptype, rpc_reject);
    EXPECT_EQ(got[0].hdr.actuid, uuid::nil);
    EXPECT_EQ(body_status(got[0]), rpc_unknown_version);

    // A hint of "none" is looked up by the activity's UUID.
    client.send(echo_request(act, 1, 0, rpc_f_idempotent), server_addr_);
    serve();
    EXPECT_EQ(types(client.received()), std::vector<std::uint8_t>{rpc_response});
}

TEST_F(Runtime, RetransmissionsAreAnsweredWithoutRunningTheCallAgain)
{
    raw_peer client;
    const uuid_t act = activity(2);
    // An idempotent first call tells the server the sequence without a call-back.
    client.send(echo_request(act, 1, 1, rpc_f_idempotent, 10), server_addr_);
    serve();
    client.received();
    for (int copy = 0; copy < 2; ++copy) {
        client.send(echo_request(act, 2, 0, 0, 20), server_addr_);
        serve();
        EXPECT_EQ(types(client.received()), std::vector<std::uint8_t>{rpc_response});
    }
    EXPECT_EQ(executions[20], 1);
    // An idempotent reply that fits one packet is not kept: the call runs again.
    for (int copy = 0; copy < 2; ++copy) {
        client.send(echo_request(act, 3, 1, rpc_f_idempotent, 30), server_addr_);
        serve();
    }
    EXPECT_EQ(types(client.received()), (std::vector<std::uint8_t>{rpc_response, rpc_response}));
    EXPECT_EQ(executions[30], 2);
    // An old sequence is dropped; the last one, non-idempotent and not kept, is refused.
    client.send(echo_request(act, 2, 0, 0, 20), server_addr_);
    client.send(echo_request(act, 3, 0, 0, 30), server_addr_);
    serve();
    const auto got = client.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(body_status(got[0]), rpc_proto_error);
}

TEST_F(Runtime, PingsAreAnsweredByTheActivitysState)
{
    raw_peer client;
    const uuid_t act = activity(3);
    const rpc_pkt_t first = echo_request(act, 1, 1, rpc_f_idempotent, 1);
    client.send(control(first, rpc_ping), server_addr_);  // unknown activity
    serve();
    EXPECT_EQ(types(client.received()), std::vector<std::uint8_t>{rpc_nocall});

    client.send(first, server_addr_);
    serve();
    client.received();
    client.send(control(first, rpc_ping), server_addr_);  // idle: the reply was not kept
    serve();
    EXPECT_EQ(types(client.received()), std::vector<std::uint8_t>{rpc_nocall});

    // While the manager runs, the packet checker answers a ping with "working".
    const rpc_pkt_t second = echo_request(act, 2, 0, 0, 2);
    static raw_peer* peer;
    static const rpc_pkt_t* ping;
    static socket_addr_t server;
    peer = &client;
    const rpc_pkt_t ping2 = control(second, rpc_ping);
    ping = &ping2;
    server = server_addr_;
    inside_manager = [](handle_t) {
        peer->send(*ping, server);
        rpc::detail::check_for_pkts();
    };
    client.send(second, server_addr_);
    serve();
    inside_manager = nullptr;
    EXPECT_EQ(types(client.received()), (std::vector<std::uint8_t>{rpc_working, rpc_response}));
    client.send(ping2, server_addr_);  // replied: the kept reply again
    serve();
    EXPECT_EQ(types(client.received()), std::vector<std::uint8_t>{rpc_response});
    client.send(control(second, rpc_ack), server_addr_);
    client.send(ping2, server_addr_);  // acknowledged: forgotten
    serve();
    EXPECT_EQ(types(client.received()), std::vector<std::uint8_t>{rpc_nocall});
    EXPECT_EQ(executions[2], 1);
}

TEST_F(Runtime, IdleActivitiesBecomePassiveAndThenGo)
{
    raw_peer client;
    const uuid_t act = activity(4);
    client.send(echo_request(act, 7, 1, rpc_f_idempotent, 1), server_addr_);
    serve();
    client.received();
    clock::advance(46);
    rpc::detail::scan_activities();
    // Five minutes on, the passive record still knows the last sequence: an older request
    // is dropped without a call-back.
    clock::advance(250);
    rpc::detail::scan_activities();
    client.send(echo_request(act, 6, 0, 0, 2), server_addr_);
    serve();
    EXPECT_TRUE(client.received().empty());
    EXPECT_EQ(executions.count(2), 0u);
    // 301 seconds as passive: gone, and a new request makes the server ask who we are.
    clock::advance(46);
    rpc::detail::scan_activities();
    clock::advance(301);
    rpc::detail::scan_activities();
    client.send(echo_request(act, 8, 0, 0, 3), server_addr_);
    serve();
    const auto got = client.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.ptype, rpc_request);
    EXPECT_EQ(got[0].hdr.if_id, conv_v3_if_spec.id);
    EXPECT_EQ(executions.count(3), 0u);
}

TEST_F(Runtime, AWhoAreYouCallBackHoldsUpNoOtherClient)
{
    raw_peer silent, other;
    const std::uint32_t calls_out = rpc::stats.calls_out;
    const rpc_pkt_t waiting = echo_request(activity(50), 8, 0, 0, 50);
    silent.send(waiting, server_addr_);
    serve();
    auto asked = silent.received();
    ASSERT_EQ(types(asked), std::vector<std::uint8_t>{rpc_request});
    const rpc_pkt_t callback = asked[0];
    EXPECT_EQ(callback.hdr.if_id, conv_v3_if_spec.id);

    // Meanwhile another client is served at once, also through a call-back of its own; an
    // answer from the wrong address, or with the wrong sequence, is not taken.
    other.send(echo_request(activity(51), 1, 1, rpc_f_idempotent, 51), server_addr_);
    other.send(echo_request(activity(52), 4, 0, 0, 52), server_addr_);
    serve();
    auto got = other.received();
    ASSERT_EQ(types(got), (std::vector<std::uint8_t>{rpc_response, rpc_request}));
    other.send(who_are_you_answer(callback, 8, status_ok), server_addr_);
    rpc_pkt_t wrong_seq = who_are_you_answer(got[1], 4, status_ok);
    wrong_seq.hdr.seq += 100;
    other.send(wrong_seq, server_addr_);
    serve();
    EXPECT_TRUE(other.received().empty());
    other.send(who_are_you_answer(got[1], 4, status_ok), server_addr_);
    serve();
    EXPECT_EQ(types(other.received()), std::vector<std::uint8_t>{rpc_response});
    EXPECT_EQ(executions, (std::map<std::uint32_t, int>{{51, 1}, {52, 1}}));
    EXPECT_EQ(rpc::stats.calls_out - calls_out, 2u);  // one per call-back

    // The silent caller is asked again each second, its pings say "working", and after five
    // seconds its request is dropped without a word: a live client sends it again.
    for (int second = 1; second <= 7; ++second) {
        clock::advance(1);
        serve();
    }
    asked = silent.received();
    EXPECT_EQ(asked.size(), 4u);
    for (const rpc_pkt_t& p : asked) EXPECT_EQ(p.hdr.seq, callback.hdr.seq);
    EXPECT_EQ(rpc::stats.calls_out - calls_out, 2u);  // a call-back sent again is one call
    silent.send(control(waiting, rpc_ping), server_addr_);
    silent.send(who_are_you_answer(callback, 8, status_ok), server_addr_);  // too late
    serve();
    EXPECT_EQ(types(silent.received()), std::vector<std::uint8_t>{rpc_nocall});
    EXPECT_EQ(executions.count(50), 0u);

    // Asked again, the caller says it has no such call: refused with its reason.
    silent.send(waiting, server_addr_);
    serve();
    asked = silent.received();
    ASSERT_EQ(asked.size(), 1u);
    silent.send(who_are_you_answer(asked[0], 0, rpc_not_in_call), server_addr_);
    serve();
    got = silent.received();
    ASSERT_EQ(types(got), std::vector<std::uint8_t>{rpc_reject});
    EXPECT_EQ(body_status(got[0]), rpc_not_in_call);
    EXPECT_EQ(executions.count(50), 0u);

    // Callers that never answer cannot fill the table against a new client.
    for (std::uint32_t n = 0; n < rpc_max_activities; ++n) {
        silent.send(echo_request(activity(200 + n), 1, 0, 0, 200 + n), server_addr_);
        serve();
    }
    other.received();  // the kept reply of its earlier call, sent again meanwhile
    other.send(echo_request(activity(998), 1, 1, rpc_f_idempotent, 998), server_addr_);
    serve();
    EXPECT_EQ(types(other.received()), std::vector<std::uint8_t>{rpc_response});
}

TEST_F(Runtime, SilentFragmentsGiveTheirSlotsUp)
{
    raw_peer client;
    // A request in two fragments: the first alone leaves its activity collecting.
    auto fragment = [](std::uint32_t n, std::uint16_t fragnum) {
        rpc_pkt_t pkt =
            echo_request(activity(100 + n), 1, 1, rpc_f_idempotent | rpc_f_frag, 100 + n, 200);
        const std::size_t half = 100;
        if (fragnum == 0) {
            pkt.body.resize(half);
        } else {
            pkt.body.erase(pkt.body.begin(), pkt.body.begin() + half);
            pkt.hdr.flags |= rpc_f_last_frag;
        }
        pkt.hdr.len = std::uint16_t(pkt.body.size());
        pkt.hdr.fragnum = fragnum;
        return pkt;
    };
    for (std::uint32_t n = 0; n < rpc_max_activities; ++n) {
        client.send(fragment(n, 0), server_addr_);
        serve();
        clock::advance(n == 0 ? 10 : 0);
    }
    // A full table: the collector silent longest gives way to a new client.
    client.send(echo_request(activity(999), 1, 1, rpc_f_idempotent, 999), server_addr_);
    serve();
    EXPECT_EQ(executions.count(999), 1u);
    // Thirty seconds without a fragment: the scanner frees the rest, so a late last
    // fragment completes nothing.
    client.send(fragment(1, 1), server_addr_);  // within time: the call runs
    serve();
    clock::advance(31);
    rpc::detail::scan_activities();
    client.send(fragment(2, 1), server_addr_);
    serve();
    EXPECT_EQ(executions.count(101), 1u);
    EXPECT_EQ(executions.count(102), 0u);
}

TEST_F(Runtime, WhatOneActivityHoldsStopsAtTheCallCeiling)
{
    // Fragments past 65,535 bytes of request are not kept: the request never completes.
    raw_peer client;
    rpc_pkt_t frag = echo_request(activity(6), 1, 1, rpc_f_idempotent | rpc_f_frag | rpc_f_no_fack);
    frag.body.assign(rpc_max_body_size, 0);
    frag.hdr.len = rpc_max_body_size;
    const std::uint16_t last = rpc_max_call_body / rpc_max_body_size;  // 69: past the ceiling
    for (std::uint16_t n = 0; n <= last; ++n) {
        frag.hdr.fragnum = n;
        if (n == last) frag.hdr.flags |= rpc_f_last_frag;
        client.send(frag, server_addr_);
        serve();
    }
    client.send(control(frag, rpc_ping), server_addr_);
    serve();
    EXPECT_EQ(client.received().back().hdr.ptype, rpc_nocall);
    EXPECT_TRUE(executions.empty());
    // A reply past it is a fault of the call, not a larger reply.
    handle_t h = bind_server();
    EXPECT_EQ(call_echo<echo_op>(h, 1, 4, rpc_max_call_body), rpc_out_args_too_big);
    EXPECT_EQ(call_echo<echo_op>(h, 2, 4, 60000), status_ok);
}

TEST_F(Runtime, LargeRequestsTravelInFragments)
{
    // A maybe call sends and returns: the fragments are what the server would see.
    raw_peer server;
    handle_t h = bind(server.addr);
    rpc_pkt_t request;
    request.body.assign(2000, 7);
    request.hdr.len = 2000;
    rpc_pkt_t reply;
    rpc::sar(h, rpc_call_maybe, echo_if_spec, 0, request, reply);
    const auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    const std::uint16_t lengths[] = {944, 944, 112};
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].hdr.fragnum, i);
        EXPECT_EQ(got[i].hdr.len, lengths[i]);
        EXPECT_TRUE(got[i].hdr.flags & rpc_f_frag);
        EXPECT_EQ(bool(got[i].hdr.flags & rpc_f_last_frag), i == 2);
        EXPECT_EQ(bool(got[i].hdr.flags & rpc_f_no_fack), i < 2);
        EXPECT_TRUE(got[i].hdr.flags & rpc_f_maybe);
    }
}

TEST_F(Runtime, ASilentServerIsGivenUpAfterThePings)
{
    raw_peer server;
    handle_t h = bind(server.addr);
    EXPECT_EQ(call_echo<echo_op>(h, 1, 4, 4), rpc_comm_failure);
    EXPECT_EQ(rpc::stats.pstats[rpc_ping].sent, 29u);
    // 1 s of waiting, 29 pings a second apart; then a "quit", three times without an answer.
    EXPECT_EQ(seconds(), 1 + 29 + 3);
    EXPECT_EQ(rpc::stats.pstats[rpc_quit].sent, 3u);
}

// A server that says "working" to every packet, until `until` seconds have passed.
int working_fd = -1;
std::int64_t working_until = 0;
void answer_working()
{
    rpc_pkt_t pkt;
    socket_addr_t from;
    std::uint32_t from_len;
    status_t st;
    while (rpc::recvfrom(working_fd, pkt, from, from_len, st) == rpc_rcv::ok) {
        const bool done = clock::seconds() >= working_until;
        pkt.hdr.ptype = done ? rpc_response : rpc_working;
        if (done) {
            pkt.hdr.flags = 0;
            echo_args a;
            a.out.max = max_blob;
            rpc_writer w(pkt);
            rpc_marshal_reply<echo_op>(w, a);
            w.finish();
        } else {
            pkt.hdr.len = 0;
        }
        rpc::sendto(working_fd, pkt, from, from_len);
    }
}

TEST_F(Runtime, AServerThatKeepsWorkingKeepsTheClientWaiting)
{
    raw_peer server;
    working_fd = server.fd;
    working_until = clock::seconds() + 4 * 3600;
    rpc::periodically(answer_working, "test server", 1);
    handle_t h = bind(server.addr);
    EXPECT_EQ(call_echo<echo_op>(h, 1, 4, 0), status_ok);
    EXPECT_GE(seconds(), 4 * 3600);
    EXPECT_EQ(rpc::stats.pstats[rpc_quit].sent, 0u);
}

// The handle's call limit ends a call however the server behaves: silent, or "working" for
// ever.  The call is given up, not negotiated: one "quit", and no wait for its answer.
TEST_F(Runtime, ACallLimitEndsTheCallWhateverTheServerDoes)
{
    for (const bool keeps_working : {false, true}) {
        reset_runtime();
        clock::freeze({1700000000, 0});
        rpc::set_virtual_time(true);
        raw_peer server;
        working_fd = server.fd;
        working_until = clock::seconds() + 4 * 3600;
        if (keeps_working) rpc::periodically(answer_working, "test server", 1);
        handle_t h = bind(server.addr);
        status_t st;
        EXPECT_EQ(rpc::set_call_limit(h, 2500, st), 0u);
        EXPECT_EQ(call_echo<echo_op>(h, 1, 4, 4), rpc_comm_failure) << keeps_working;
        EXPECT_GE(clock::now().sec * 1000 + clock::now().usec / 1000, 1700000002500)
            << keeps_working;
        EXPECT_LE(seconds(), 3) << keeps_working;
        EXPECT_EQ(rpc::stats.pstats[rpc_quit].sent, 1u) << keeps_working;
        EXPECT_EQ(rpc::set_call_limit(h, 0, st), 2500u);
    }
}

// A port that nothing listens on answers with an ICMP error: the call ends at once instead of
// after a minute of waits and pings.  An error about another destination (an earlier call's,
// on a socket of the pool) does not end a call to a server that answers.
TEST_F(Runtime, AServerThatIsGoneIsKnownAtOnce)
{
    socket_addr_t gone;
    {
        raw_peer closed;
        gone = closed.addr;
    }
    handle_t dead = bind(gone);
    EXPECT_EQ(call_echo<echo_op>(dead, 1, 4, 4), rpc_comm_failure);
    EXPECT_LE(seconds(), 1);
    EXPECT_LE(rpc::stats.pstats[rpc_ping].sent, 1u);

    handle_t h = bind_server();
    EXPECT_EQ(call_echo<echo_op>(h, 2, 4, 4), status_ok);
}

// A server of this host is called through loopback, whichever of the host's addresses it
// registered.
TEST_F(Runtime, AnAddressOfThisHostIsReachedThroughLoopback)
{
    std::uint8_t own[4];
    status_t st;
    host::inet_address(own, st);
    ASSERT_EQ(st, status_ok);
    std::uint32_t ip;
    std::memcpy(&ip, own, 4);
    ip = ntohl(ip);
    if (is_loopback_ip(ip)) GTEST_SKIP() << "this host has no address beyond loopback";
    handle_t h = bind(socket_inet_addr(ip, socket::inq_port(server_addr_, 16, st)));
    socket_addr_t bound;
    std::uint32_t length = 0;
    rpc::inq_binding(h, bound, length, st);
    EXPECT_EQ(socket_inet_ip(bound), loopback);
    EXPECT_EQ(call_echo<echo_op>(h, 1, 4, 4), status_ok);
}

TEST_F(Runtime, WhoAreYouForAnActivityWithoutACall)
{
    handle_t h = bind_server();
    std::uint32_t seq = 0;
    status_t st;
    conv::who_are_you(h, activity(77), 0, seq, st);
    EXPECT_EQ(st, rpc_not_in_call);
}

TEST_F(Runtime, SocketLimits)
{
    socket_addr_t addr;
    std::uint32_t len;
    status_t st;
    for (int i = 1; i < rpc_max_server_sockets; ++i) {
        rpc::use_family(socket_family_ip, addr, len, st);
        ASSERT_EQ(st, status_ok);
    }
    rpc::use_family(socket_family_ip, addr, len, st);
    EXPECT_EQ(st, rpc_too_many_sockets);
    rpc::reset_server();
    rpc::use_family_and_port(socket_family_ip, socket::inq_port(server_addr_, 16, st), addr, len,
                             st);
    EXPECT_EQ(st, status_ok);
    raw_peer taken;
    rpc::use_family_and_port(socket_family_ip, socket::inq_port(taken.addr, 16, st), addr, len, st);
    EXPECT_EQ(st, rpc_addr_in_use);
}

// --- across processes and namespaces ---------------------------------------------------------

// Runs `body` in a child process; returns its exit code.
int in_child(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A network namespace of the child's own, with loopback up: broadcasts and the broker's
// port stay in it.  77 when namespaces cannot be made.
constexpr int no_namespace = 77;
bool enter_private_network()
{
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    ioctl(fd, SIOCGIFFLAGS, &req);
    req.ifr_flags = short(req.ifr_flags | IFF_UP);
    const bool up = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return up;
}

TEST_F(Runtime, ShortTimeOutsEndABroadcastAfterFiveSends)
{
    const int code = in_child([&] {
        if (!enter_private_network()) return no_namespace;
        status_t st;
        handle_t h = rpc::alloc_handle(uuid::nil, socket_family_ip, st);
        rpc::set_short_timeout(h, true, st);
        const std::int64_t start = clock::seconds();
        status_t call_st;
        rrpc::are_you_there(h, call_st);
        const bool ok = call_st == rpc_comm_failure && clock::seconds() - start == 5;
        rpc::free_handle(h, st);
        return ok ? 0 : 1;
    });
    if (code == no_namespace) GTEST_SKIP() << "needs network namespaces";
    EXPECT_EQ(code, 0);
}

TEST_F(Runtime, ForwardedPacketsOnlyFromTheLocalBroker)
{
    const int code = in_child([&] {
        if (!enter_private_network()) return no_namespace;
        reset_runtime();
        status_t st;
        std::uint32_t len;
        socket_addr_t server;
        rpc::use_family(socket_family_ip, server, len, st);
        server = socket_inet_addr(loopback, socket::inq_port(server, len, st));
        register_echo(st);
        rpc::set_serve_while_calling(true);
        raw_peer client, stranger, broker(socket_inet_lb_forward_port);
        int failures = 0;
        // From anyone but the broker: dropped, whatever address the prefix names.
        rpc::forward(stranger.fd, echo_request(activity(5), 1, 1, rpc_f_idempotent), client.addr,
                     16, server, 16);
        rpc::loop_turn(-1, 0);
        failures += !client.received().empty() + !stranger.received().empty();
        // From the broker: the reply goes to the first sender, in one datagram or after a
        // forwarding-information packet.
        for (std::size_t in_len : {4, 930}) {
            rpc::forward(broker.fd, echo_request(activity(5), 2, 1, rpc_f_idempotent, 9, in_len),
                         client.addr, 16, server, 16);
            rpc::loop_turn(-1, 0);
            failures += types(client.received()) != std::vector<std::uint8_t>{rpc_response};
        }
        failures += !broker.received().empty();
        return failures;
    });
    if (code == no_namespace) GTEST_SKIP() << "needs network namespaces";
    EXPECT_EQ(code, 0);
}

// A server process: rpc::listen until a terminating signal.  Writes its port to `pipe_fd`.
[[noreturn]] void serve_in_child(int pipe_fd)
{
    reset_runtime();
    rpc::set_virtual_time(false);
    clock::reset();
    pfm::init(pfm_init_signal_handlers);
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc::use_family(socket_family_ip, addr, len, st);
    register_echo(st);
    const std::uint16_t port = socket::inq_port(addr, len, st);
    if (write(pipe_fd, &port, sizeof port) != sizeof port) _exit(2);
    const status_t end = pfm::catch_all([] {
        status_t listen_st;
        rpc::listen(0, listen_st);
    });
    _exit(end == fault_interrupt ? 0 : 3);
}

TEST_F(Runtime, AClientAndAServerInTwoProcesses)
{
    rpc::set_virtual_time(false);
    clock::reset();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t server = fork();
    if (server == 0) serve_in_child(fds[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(read(fds[0], &port, sizeof port), ssize_t(sizeof port));
    close(fds[0]);
    close(fds[1]);
    handle_t h = bind(socket_inet_addr(loopback, port));

    status_t st;
    rrpc::are_you_there(h, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(call_echo<echo_op>(h, 1, 2000, 3000), status_ok);
    std::uint32_t stats[6], last = 0;
    rrpc::inq_stats(h, 3, stats, last, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(last, 2u);
    EXPECT_GE(stats[0], 2u);  // calls in, so far
    rpc_if_spec_t ifs[8];
    rrpc::inq_interfaces(h, 8, ifs, last, st);
    EXPECT_EQ(st, status_ok);
    ASSERT_EQ(last, 1u);
    EXPECT_EQ(ifs[0].id, echo_if_spec.id);
    EXPECT_EQ(ifs[0].opcnt, echo_if_spec.opcnt);
    EXPECT_EQ(ifs[1].id, rrpc_v0_if_spec.id);
    EXPECT_EQ(ifs[1].vers, 0u);
    rrpc::shutdown(h, st);
    EXPECT_EQ(st, rrpc_shutdown_refused);
    rrpc::are_you_there(h, st);  // still serving
    EXPECT_EQ(st, status_ok);

    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Call-backs through the handle of the call being served reach the calling process, which
// serves them while it waits; each takes the next proxy sequence number, so each runs once.
TEST_F(Runtime, AManagerCallsItsCallerBackThroughItsHandle)
{
    rpc::set_virtual_time(false);
    clock::reset();
    inside_manager = [](handle_t served) {  // in the server process
        for (std::uint32_t id : {2u, 3u})
            if (status_t st = call_echo<echo_op>(served, id, 10, 1500)) pfm::signal(st);
        socket_addr_t caller;
        std::uint32_t len;
        status_t st;
        rpc::get_callers_addr(served, caller, len, st);
        if (st != status_ok || caller.family != socket_family_ip) pfm::signal(rpc_bad_pkt);
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t server = fork();
    if (server == 0) serve_in_child(fds[1]);
    inside_manager = nullptr;
    std::uint16_t port = 0;
    ASSERT_EQ(read(fds[0], &port, sizeof port), ssize_t(sizeof port));
    close(fds[0]);
    close(fds[1]);
    handle_t h = bind(socket_inet_addr(loopback, port));

    EXPECT_EQ(call_echo<echo_op>(h, 1, 4, 4), status_ok);
    EXPECT_EQ(executions, (std::map<std::uint32_t, int>{{2, 1}, {3, 1}}));
    socket_addr_t addr;
    std::uint32_t len;
    status_t st;
    rpc::get_callers_addr(h, addr, len, st);  // not the handle of a call being served
    EXPECT_EQ(st, rpc_invalid_handle);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

TEST_F(Runtime, AnInterruptDuringTheWaitSendsQuitAndEndsTheCall)
{
    rpc::set_virtual_time(false);
    clock::reset();
    raw_peer server;
    std::fflush(nullptr);
    const pid_t client = fork();
    if (client == 0) {
        reset_runtime();
        pfm::init(pfm_init_signal_handlers);
        status_t st;
        handle_t h = rpc::bind(uuid::nil, server.addr, 16, st);
        const status_t end = pfm::catch_all([&] { call_echo<echo_op>(h, 1, 4, 4); });
        _exit(end == fault_interrupt ? 0 : 1);
    }
    // Answer "working"; interrupt the client once it waits; expect its "quit".
    bool interrupted = false, quit = false;
    for (int turn = 0; turn < 200 && !quit; ++turn) {
        pollfd p{server.fd, POLLIN, 0};
        poll(&p, 1, 50);
        rpc_pkt_t pkt;
        socket_addr_t from;
        std::uint32_t from_len;
        status_t st;
        while (rpc::recvfrom(server.fd, pkt, from, from_len, st) == rpc_rcv::ok) {
            if (pkt.hdr.ptype == rpc_quit) {
                quit = true;
                pkt.hdr.ptype = rpc_quack;
            } else {
                pkt.hdr.ptype = rpc_working;
            }
            pkt.hdr.len = 0;
            rpc::sendto(server.fd, pkt, from, from_len);
            if (!interrupted) {
                kill(client, SIGINT);
                interrupted = true;
            }
        }
    }
    int status = 0;
    waitpid(client, &status, 0);
    EXPECT_TRUE(quit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tally
