// The calling half of the protocol: the socket pool, send and await reply, and the
// acknowledgement of replies.
#include "rpc/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "base/clock.h"
#include "base/faults.h"
#include "rpc/calls.h"
#include "rpc/conversation.h"
#include "rpc/debug.h"
#include "rpc/internal.h"
#include "rpc/loop.h"

namespace tally {

namespace {

// A pooled socket is reused only by the same pid and family, so a forked child opens its own;
// in_use keeps two calls off one socket.
struct pool_socket {
    int fd = -1;
    std::uint32_t family = 0;
    pid_t pid = 0;
    bool in_use = false;
};

// At most one owed acknowledgement per activity, keyed by actuid and kept for the highest sequence
// seen.
struct ack_owed {
    bool used = false;
    rpc_pkt_hdr_t hdr;  // activity, sequence, activity hint, boot time, interface
    socket_addr_t to;
    std::uint32_t to_len = 0;
    std::uint32_t family = 0;
};

struct client_state {
    pool_socket pool[rpc_max_client_sockets];
    int npool = 0;
    ack_owed acks[rpc_max_acks_owed];
    bool async_ack = false;
};
client_state cs;

// Request attempts for bound, broadcast and short-timeout broadcast calls; pings before giving up;
// the cap of the backoff wait in seconds; broadcast addresses per send; and quit tries.
constexpr int max_bound_attempts = 30, max_bcast_attempts = 15, max_short_bcast_attempts = 5;
constexpr int max_pings = 29;
constexpr int max_wait_secs = 1024;
constexpr int max_bcast_addrs = 32;
constexpr int quit_tries = 3;

// Returns a pool index: a free matching socket, or a new one appended. A full pool is fatal, while
// a failed socket or bind raises a fault.
int take_socket(std::uint32_t family)
{
    const pid_t pid = rpc::detail::my_pid();
    for (int i = 0; i < cs.npool; ++i) {
        pool_socket& s = cs.pool[i];
        if (!s.in_use && s.family == family && s.pid == pid) {
            s.in_use = true;
            return i;
        }
    }
    if (cs.npool == rpc_max_client_sockets) rpc::die("Ran out of sockets", __FILE__, __LINE__);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) pfm::signal(rpc_cant_create_sock);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // Binding an all-zero address lets the kernel choose the local port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        close(fd);
        pfm::signal(rpc_cant_bind_sock);
    }
    // receive later asks take_unreachable about this socket when it reports POLLERR.
    rpc::report_unreachable(fd);
    // The new entry is recorded as already in use.
    cs.pool[cs.npool] = {fd, family, pid, true};
    return cs.npool++;
}

void give_back_socket(int index)
{
    if (index >= 0) cs.pool[index].in_use = false;
}

// Each entry is cleared before its ack goes out, through a pool socket borrowed only for that
// send.
void send_acks()
{
    for (ack_owed& a : cs.acks) {
        if (!a.used) continue;
        a.used = false;
        const int s = take_socket(a.family);
        if (rpc::debug)
            rpc::printf("(ack_replies) Acking [%s, %lu]\n", rpc::uuid_string(a.hdr.actuid),
                        static_cast<unsigned long>(a.hdr.seq));
        rpc::send_empty(cs.pool[s].fd, a.hdr, rpc_ack, a.to, a.to_len);
        give_back_socket(s);
    }
}

// The periodic task body, holding the rpc lock while the owed acks go out.
void ack_replies()
{
    rpc_lock_guard lock;
    send_acks();
    lock.unlock();
}

// Records an ack for the reply of hdr's call. An entry for the same activity is replaced only by
// an equal or later sequence: with seq 9 owed, seq 7 is dropped and seq 10 overwrites it.
void owe_ack(const rpc_pkt_hdr_t& hdr, const socket_addr_t& to, std::uint32_t to_len,
             std::uint32_t family)
{
    ack_owed* slot = nullptr;
    for (ack_owed& a : cs.acks)
        if (a.used && a.hdr.actuid == hdr.actuid) slot = &a;
    if (slot && slot->hdr.seq > hdr.seq) return;
    for (ack_owed& a : cs.acks)
        if (!slot && !a.used) slot = &a;
    // A full table: the server drops the reply by itself.
    if (!slot) return;
    *slot = {true, hdr, to, to_len, family};
    // In async mode acks go out at once and the periodic acknowledger is stopped.
    if (cs.async_ack) {
        send_acks();
        rpc::stop_periodic(ack_replies);
    }
}

// Wall-clock milliseconds, used for every deadline and the call time limit.
std::int64_t now_ms()
{
    const clock_time t = clock::now();
    return t.sec * 1000 + t.usec / 1000;
}

// One call of rpc::sar: what it owns, and the protocol of sending and waiting.
class client_call {
public:
    client_call(handle_t h, const rpc_pkt_t& request, rpc_pkt_t& reply);
    ~client_call();
    client_call(const client_call&) = delete;
    client_call& operator=(const client_call&) = delete;

    void prepare(unsigned options, const rpc_if_spec_t& ifspec, std::uint16_t opnum);
    void run();
    // The fault path: "quit" to the server of a call that went out, waiting for its
    // answer unless the call was given up (its time limit, an unreachable server) or the
    // process is told to stop: then one "quit" at most, and no wait.
    void quit(status_t why);

private:
    // done: the reply is in. new_wait: start a fresh wait. resend: send the request again.
    // ignored: keep receiving.
    enum class outcome { done, new_wait, resend, ignored };

    void send_request();
    void send_ping();
    void send_fack();
    outcome await();
    outcome ping();
    // Waits for a packet of this call until the deadline; false when none came.
    bool receive(std::int64_t deadline_ms, rpc_pkt_t& pkt, socket_addr_t& from,
                 std::uint32_t& from_len);
    bool is_callback(const rpc_pkt_hdr_t& h) const;
    outcome handle(rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len, bool pinging);
    outcome take_response(rpc_pkt_t& pkt, const socket_addr_t& from, std::uint32_t from_len);
    void finish(const rpc_pkt_hdr_t& h, const socket_addr_t& from, std::uint32_t from_len);
    // True while some fragments of a large request have not been blasted since the last
    // acknowledged one.
    bool frags_to_send() const { return large_ && next_send_ < nfrags_; }
    void halve_blast_unless_acked();
    [[noreturn]] void give_up(const char* why);

    handle_t caller_handle_;
    // temp_ is non-null only for call-backs and is freed by the destructor.
    handle_t h_;  // the handle that binds the call (a temporary for call-backs)
    handle_t temp_ = nullptr;
    const rpc_pkt_t& request_;
    rpc_pkt_t& reply_;
    // A copy of the request header built by prepare and carried by every packet of the call,
    // pings, facks and quits included.
    rpc_pkt_t call_;  // the request header, and the body it sends
    socket_addr_t to_;
    std::uint32_t to_len_ = 0;
    // bcast_ is set for an unbound handle; maybe_ and idem_ come from the options; short_ from the
    // handle's flags.
    bool bcast_ = false, maybe_ = false, idem_ = false, large_ = false, short_ = false;
    int socket_index_ = -1;
    int fd_ = -1;
    // The calls-in-progress slot, -1 until prepare enters the call.
    int cip_ = -1;
    bool sent_ = false;
    // Request fragments.
    std::size_t frag_size_ = rpc_max_body_size;
    std::uint16_t nfrags_ = 1;
    std::uint16_t next_unacked_ = 0;  // from where a blast starts
    // first_of_blast_ is where the current blast began; it is handed to process_fack. high_sent_
    // is updated by send_blast.
    std::uint16_t next_send_ = 0;     // after the last blast sent
    std::uint16_t first_of_blast_ = 0;
    std::int32_t high_sent_ = -1;
    bool any_acked_ = false;
    rpc_blast_t blast_;
    // Response fragments.
    bool receiving_ = false;
    rpc_frag_list_t rfrags_;
    rpc_fack_state_t rfack_;
    // attempts_ counts request sends against the limit; a fragment of the response resets it to 0.
    int attempts_ = 0;
    // waits_ drives the bound-call backoff and restarts at 0 on every send.
    int waits_ = 0;
    bool readable_ = false;  // the call's socket may hold a packet
    // When the handle's call limit ends the call; given_up_ once it (or an unreachable
    // server) did.
    std::int64_t end_ms_ = std::numeric_limits<std::int64_t>::max();
    bool given_up_ = false;
};

client_call::client_call(handle_t h, const rpc_pkt_t& request, rpc_pkt_t& reply)
    : caller_handle_(h), h_(h), request_(request), reply_(reply)
{
}

// Each release skips what prepare never reached: slot -1, socket index -1, or no temporary handle.
client_call::~client_call()
{
    rpc::detail::leave_call(cip_);
    give_back_socket(socket_index_);
    if (temp_) {
        status_t ignored;
        rpc::free_handle(temp_, ignored);
    }
}

// Fills the header, the destination and the fragment plan. Then it takes a socket and enters the
// call, in that order, so that any fault before then leaves the destructor nothing to release.
void client_call::prepare(unsigned options, const rpc_if_spec_t& ifspec, std::uint16_t opnum)
{
    if (!h_ || (h_->magic != rpc_handle_magic && h_->magic != rpc_server_handle_magic))
        rpc::die("bad handle", __FILE__, __LINE__);
    uuid_t actuid;
    std::uint32_t seq;
    // A server handle means a call-back to the caller: the temporary client handle supplies the
    // caller's activity and sequence in place of this process's own.
    if (h_->magic == rpc_server_handle_magic) {
        status_t st;
        temp_ = rpc::server_to_client_handle(h_, actuid, seq, st);
        if (!temp_) pfm::signal(st);
        h_ = temp_;
    } else {
        actuid = rpc::get_my_activity();
        seq = rpc::detail::next_seq();
    }
    if (!(h_->flags & rpc_h_has_family)) pfm::signal(rpc_comm_failure);
    // A broadcast option drops the binding, so bcast_ is set just below.
    if (options & rpc_call_broadcast) {
        status_t st;
        rpc::clear_binding(h_, st);
    }
    bcast_ = !(h_->flags & rpc_h_bound);
    maybe_ = options & rpc_call_maybe;
    idem_ = options & rpc_call_idempotent;
    short_ = h_->flags & rpc_h_short_timeout;

    status_t st;
    std::uint32_t max_pkt = socket::max_pkt_size(h_->family, st);
    if (st != status_ok) pfm::signal(rpc_comm_failure);
    // The body fragment is the packet size less the header. With 1000 bytes left per packet, a
    // 2500-byte request is large and is sent as frag_count fragments.
    frag_size_ = max_pkt - rpc_pkt_hdr_size;
    large_ = request_.hdr.len > frag_size_;
    nfrags_ = std::uint16_t(rpc::frag_count(request_.hdr.len, frag_size_));

    to_ = h_->server_addr;
    to_len_ = h_->server_len;
    if (bcast_) {
        to_ = socket_addr_t{};
        to_.family = std::uint16_t(h_->family);
        to_len_ = socket_addr_size;
    }
    // A broadcast, a handle without a port, or a port of 0 takes the interface's well-known port
    // for the family, else the forwarding well-known port.
    if (bcast_ || !(h_->flags & rpc_h_has_port) || socket::inq_port(to_, to_len_, st) == 0) {
        const std::uint16_t wk = h_->family < rpc_max_wk_ports ? ifspec.port[h_->family] : 0;
        if (wk != 0)
            socket::set_port(to_, to_len_, wk, st);
        else
            socket::set_wk_port(to_, to_len_, socket_wk_lb_forward, st);
    }

    rpc_pkt_hdr_t& t = h_->hdr;
    // Hints belong to an activity and an interface, so each is reset when its key changes.
    if (t.actuid != actuid) {
        t.actuid = actuid;
        t.ahint = rpc_no_hint;
    }
    if (t.if_id != ifspec.id || t.if_vers != ifspec.vers) {
        t.if_id = ifspec.id;
        t.if_vers = ifspec.vers;
        t.ihint = rpc_no_hint;
    }
    call_.hdr = t;
    call_.hdr.ptype = rpc_request;
    call_.hdr.opnum = opnum;
    call_.hdr.seq = seq;
    call_.hdr.len = request_.hdr.len;
    call_.hdr.fragnum = 0;
    call_.hdr.flags = rpc_f_blast_ok;
    // Broadcast and maybe calls are also marked idempotent.
    if (bcast_) call_.hdr.flags |= rpc_f_broadcast | rpc_f_idempotent;
    if (maybe_) call_.hdr.flags |= rpc_f_maybe | rpc_f_idempotent;
    if (idem_) call_.hdr.flags |= rpc_f_idempotent;
    call_.body.assign(request_.body.begin(), request_.body.begin() + request_.hdr.len);
    blast_.size = h_->blast_size;

    if (large_ && bcast_) pfm::signal(rpc_in_args_too_big);
    // Only at-most-once calls owe acks. The acknowledger starts every 3 seconds unless acks are
    // async or it already runs.
    if (!bcast_ && !maybe_ && !idem_ && !cs.async_ack && !rpc::periodic_running(ack_replies))
        rpc::periodically(ack_replies, "RPC reply acknowledger", 3);
    rpc::detail::register_conv();
    socket_index_ = take_socket(h_->family);
    fd_ = cs.pool[socket_index_].fd;
    // Entering the call lets who_are_you answer call-backs about it while the call waits.
    cip_ = rpc::detail::enter_call(actuid, seq);
    ++rpc::stats.calls_out;
    // Without a handle limit, end_ms_ stays at the maximum and never ends the call.
    if (h_->call_limit_ms != 0) end_ms_ = now_ms() + h_->call_limit_ms;
}

// Resets waits_, so each send restarts the backoff at 1 second.
void client_call::send_request()
{
    if (bcast_) {
        socket_addr_t addrs[max_bcast_addrs];
        std::uint32_t count = 0;
        status_t st;
        // The broadcast goes to every broadcast address of the family, on the chosen port.
        socket::inq_broad_addrs(h_->family, socket::inq_port(to_, to_len_, st), addrs, count,
                                max_bcast_addrs, st);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        for (std::uint32_t i = 0; i < count; ++i)
            rpc::sendto(fd_, call_, addrs[i], socket_addr_size);
    } else if (large_) {
        bool final_sent = false;
        first_of_blast_ = next_unacked_;
        // A blast starts at the first unacknowledged fragment and returns the fragment after the
        // last one sent.
        next_send_ = rpc::send_blast(fd_, call_, call_.hdr.len, frag_size_, next_unacked_,
                                     blast_.size, high_sent_, to_, to_len_, final_sent, h_->encr);
    } else {
        rpc::sendto(fd_, call_, to_, to_len_, h_->encr);
    }
    sent_ = true;
    waits_ = 0;
}

void client_call::send_ping()
{
    rpc_pkt_hdr_t ping = call_.hdr;
    // While a fragmented reply arrives, the ping names the next fragment wanted after the
    // contiguous run.
    ping.fragnum = receiving_ ? std::uint16_t(rfrags_.high_contig + 1) : 0;
    rpc::send_empty(fd_, ping, rpc_ping, to_, to_len_);
}

void client_call::send_fack()
{
    rpc_pkt_hdr_t fack = call_.hdr;
    // rpc_no_frag when no fragment is contiguous yet.
    fack.fragnum = rfrags_.high_contig < 0 ? rpc_no_frag : std::uint16_t(rfrags_.high_contig);
    rpc::send_empty(fd_, fack, rpc_fack, to_, to_len_);
}

void client_call::halve_blast_unless_acked()
{
    // Only until a fack arrives: 8 goes to 4, 2, then 1, never 0.
    if (large_ && !any_acked_) blast_.size = std::max<std::uint16_t>(1, blast_.size / 2);
}

void client_call::give_up(const char* why)
{
    given_up_ = true;
    if (rpc::debug)
        rpc::printf("(rpc__sar) %s; seq=%lu\n", why, static_cast<unsigned long>(call_.hdr.seq));
    pfm::signal(rpc_comm_failure);
}

// A maybe call returns after one send. Otherwise the request is sent again until await returns
// done or the attempts run out (30 for a bound call), which raises rpc_comm_failure.
void client_call::run()
{
    const int max_attempts =
        bcast_ ? (short_ ? max_short_bcast_attempts : max_bcast_attempts) : max_bound_attempts;
    for (;;) {
        if (++attempts_ > max_attempts) pfm::signal(rpc_comm_failure);
        send_request();
        if (maybe_) return;
        if (await() == outcome::done) return;
    }
}

// Waits for the response, with growing time-outs, then pings.  done, or resend.
client_call::outcome client_call::await()
{
    for (;;) {
        int secs;
        if (frags_to_send() || receiving_)
            secs = 1;
        else if (bcast_)
            secs = short_ ? 1 : 2;
        else
            secs = waits_ >= 10 ? max_wait_secs : 1 << waits_;
        // Bound calls wait 1, 2, 4 … 512 seconds for waits_ 0 to 9, then 1024 each time.
        ++waits_;
        const std::int64_t deadline = now_ms() + std::int64_t(secs) * 1000;
        outcome o = outcome::ignored;
        rpc_pkt_t pkt;
        socket_addr_t from;
        std::uint32_t from_len = 0;
        // Packets are handled until one matters or the deadline passes.
        while (o == outcome::ignored && receive(deadline, pkt, from, from_len))
            o = handle(pkt, from, from_len, false);
        if (o == outcome::done || o == outcome::resend) return o;
        if (o == outcome::new_wait) continue;
        // The wait expired.
        if (bcast_) {
            if (rpc::debug) rpc::printf("(rpc__sar) Resending broadcast (wait/timeout)\n");
            return outcome::resend;
        }
        if (frags_to_send()) {
            halve_blast_unless_acked();
            if (rpc::debug)
                rpc::printf("(rpc__sar) Resending (wait/timeout); seq=%lu, frag=%u\n",
                            static_cast<unsigned long>(call_.hdr.seq), unsigned(next_unacked_));
            return outcome::resend;
        }
        o = ping();
        if (o != outcome::new_wait) return o;
    }
}

// Pings a silent server: new_wait (it answered "working", or fragments arrive), done,
// resend (it does not know the call), or a fault when it never answers.
client_call::outcome client_call::ping()
{
    if (rpc::debug)
        rpc::printf("(rpc__sar) Starting to ping; seq=%lu\n",
                    static_cast<unsigned long>(call_.hdr.seq));
    // A short-timeout handle pings once; others ping up to 29 times, one second each. ping returns
    // only done, new_wait or resend, else it faults.
    const int pings = short_ ? 1 : max_pings;
    for (int i = 0; i < pings; ++i) {
        send_ping();
        const std::int64_t deadline = now_ms() + 1000;
        rpc_pkt_t pkt;
        socket_addr_t from;
        std::uint32_t from_len = 0;
        while (receive(deadline, pkt, from, from_len)) {
            const outcome o = handle(pkt, from, from_len, true);
            if (o != outcome::ignored) return o;
        }
    }
    if (rpc::debug) rpc::printf("(rpc__sar) Too many pings...signaling\n");
    pfm::signal(rpc_comm_failure);
}

bool client_call::is_callback(const rpc_pkt_hdr_t& h) const
{
    // A request or ping from our own activity, this process, or the conversation manager is a
    // call-back, served here on the call's socket.
    if (h.ptype != rpc_request && h.ptype != rpc_ping) return false;
    return h.actuid == call_.hdr.actuid || h.actuid == rpc::get_my_activity() ||
           h.if_id == conv_v3_if_spec.id;
}

bool client_call::receive(std::int64_t deadline_ms, rpc_pkt_t& pkt, socket_addr_t& from,
                          std::uint32_t& from_len)
{
    for (;;) {
        // Wait first: a packet can only be waiting when the last turn said so, or when
        // the previous receive returned before reading all.
        if (!readable_) {
            const std::int64_t now = now_ms();
            // give_up throws, so the call limit is checked before every wait.
            if (now >= end_ms_) give_up("Call time limit reached");
            // The wait is bounded by the nearer of the deadline and the call limit and clamped to
            // an int.
            const std::int64_t left = std::min(deadline_ms, end_ms_) - now;
            if (left <= 0) return false;
            const short events = rpc::loop_turn(
                fd_, int(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
            readable_ = events != 0;
            // An ICMP error makes the socket ready too (POLLERR): a server that is gone (its
            // port closed, its host unreachable) is known at once.  A reply alone does not
            // send the error queue a question.
            if ((events & POLLERR) && !bcast_ && rpc::take_unreachable(fd_, to_))
                give_up("Server unreachable");
            continue;
        }
        status_t st;
        const rpc_rcv r = rpc::recvfrom(fd_, pkt, from, from_len, st);
        if (r == rpc_rcv::nothing) {
            readable_ = false;
            continue;
        }
        if (r == rpc_rcv::ok) {
            const rpc_pkt_hdr_t& h = pkt.hdr;
            if (is_callback(h)) {
                rpc::detail::serve_callback(fd_, pkt, from, from_len);
                continue;
            }
            if (h.actuid != call_.hdr.actuid) {
                if (rpc::debug) rpc::printf("(c_recv_pkt) Rcvd packet not for my activity\n");
                continue;
            }
            // Packets of older calls of this activity are stale and dropped.
            if (h.seq < call_.hdr.seq) continue;
            // Once the handle knows a boot time, a packet with another means the server restarted.
            if (h_->hdr.server_boot != 0 && h.server_boot != h_->hdr.server_boot)
                pfm::signal(rpc_wrong_boot_time);
            return true;
        }
    }
}

client_call::outcome client_call::handle(rpc_pkt_t& pkt, const socket_addr_t& from,
                                         std::uint32_t from_len, bool pinging)
{
    const rpc_pkt_hdr_t& h = pkt.hdr;
    switch (h.ptype) {
        case rpc_response:
            return take_response(pkt, from, from_len);
        case rpc_fault:
        // The body's status is raised as a fault, so control never falls through.
        case rpc_reject: {
            status_t st;
            rpc::get_pkt_body_st(pkt, st);
            pfm::signal(st);
        }
        // "working" while request fragments remain breaks the protocol; otherwise the hints are
        // taken and the wait restarts.
        case rpc_working:
            if (frags_to_send()) pfm::signal(rpc_proto_error);
            call_.hdr.ihint = h.ihint;
            call_.hdr.ahint = h.ahint;
            return outcome::new_wait;
        case rpc_fack:
            if (!large_) {
                if (rpc::debug) rpc::printf("(rpc__sar) Got \"fack\" for non-large request!\n");
                pfm::signal(rpc_proto_error);
            }
            // A fack only moves next_unacked_ forward: fack of fragment 4 makes it at least 5.
            if (h.fragnum != rpc_no_frag) {
                any_acked_ = true;
                next_unacked_ =
                    std::max<std::uint16_t>(next_unacked_, std::uint16_t(h.fragnum + 1));
            }
            call_.hdr.ahint = h.ahint;
            // When process_fack returns false and fragments remain unacknowledged, the next blast
            // goes out at once.
            if (!rpc::process_fack(blast_, h.fragnum, first_of_blast_) && next_unacked_ < nfrags_)
                send_request();
            return outcome::new_wait;
        // nocall means resend only when it answers a ping; otherwise it falls to the anomalous
        // case and is ignored.
        case rpc_nocall:
            if (pinging) {
                halve_blast_unless_acked();
                if (rpc::debug)
                    rpc::printf("(rpc__sar) Resending (ping/nocall); seq=%lu, frag=%u\n",
                                static_cast<unsigned long>(call_.hdr.seq), unsigned(next_unacked_));
                return outcome::resend;
            }
            [[fallthrough]];
        default:
            if (rpc::debug)
                rpc::printf("(rpc__sar) Anomalous response to request (ptype=%s)\n",
                            rpc::pkt_name(h.ptype));
            return outcome::ignored;
    }
}

client_call::outcome client_call::take_response(rpc_pkt_t& pkt, const socket_addr_t& from,
                                                std::uint32_t from_len)
{
    const rpc_pkt_hdr_t h = pkt.hdr;
    if (h_->encr && h.encr_type != h_->encr->type) pfm::signal(rpc_invalid_auth_type);
    // Any response implies the whole request arrived, so frags_to_send becomes false.
    next_send_ = nfrags_;  // a response means the whole request arrived
    if (!(h.flags & rpc_f_frag)) {
        if (receiving_) {
            if (rpc::debug) rpc::printf("(rpc__sar) Got non-frag \"response\" during frag recv!\n");
            pfm::signal(rpc_proto_error);
        }
        reply_ = std::move(pkt);
        finish(h, from, from_len);
        return outcome::done;
    }
    // The fack state restarts only with the first fragment of a reply.
    if (!receiving_) rfack_ = {};
    receiving_ = true;
    rpc_linked_pkt_t* linked = rpc::alloc_linked_pkt(&pkt, h.len);
    bool complete = false, duplicate = false;
    const bool inserted = rpc::insert_in_frag_list(rfrags_, linked, complete, duplicate);
    rpc::free_linked_pkt(linked);
    if (!inserted) return outcome::ignored;
    if (complete) {
        rpc::reassemble_frag_list(rfrags_, reply_);
        finish(h, from, from_len);
        return outcome::done;
    }
    call_.hdr.ahint = h.ahint;
    // A reply still arriving is progress, so the resend count starts over.
    attempts_ = 0;
    if (rpc::fack_wanted(rfack_, h, duplicate, rfrags_.high_contig, "rpc__sar")) send_fack();
    return outcome::new_wait;
}

// The response is in: the handle learns the server, and an acknowledgement is owed.
void client_call::finish(const rpc_pkt_hdr_t& h, const socket_addr_t& from, std::uint32_t from_len)
{
    rpc_pkt_hdr_t& t = h_->hdr;
    if (h.if_id == t.if_id && h.if_vers == t.if_vers) t.ihint = h.ihint;
    if (h.actuid == t.actuid) t.ahint = h.ahint;
    t.server_boot = h.server_boot;
    h_->server_addr = from;
    h_->server_len = from_len;
    h_->flags |= rpc_h_bound | rpc_h_has_port;
    // A server ahead of us moves our numbering past its sequence: a reply naming 12 makes
    // raise_seq(13), so next_seq gives 14. Call-backs move the caller handle's proxy sequence
    // instead.
    if (h.seq > call_.hdr.seq) {
        if (temp_)
            rpc::set_proxy_seq(caller_handle_, h.seq + 1);
        else
            rpc::detail::raise_seq(h.seq + 1);
    }
    // Only at-most-once calls owe an ack, keyed by this call's header.
    if (!bcast_ && !maybe_ && !idem_) {
        rpc_pkt_hdr_t ack = call_.hdr;
        ack.ahint = h.ahint;
        ack.server_boot = h.server_boot;
        owe_ack(ack, from, from_len, h_->family);
    }
}

void client_call::quit(status_t why)
{
    // Nothing to stop when no request went out, or for broadcast and maybe calls.
    if (!sent_ || bcast_ || maybe_) return;
    const bool wait = !given_up_ && !pfm::termination_fault(why);
    // Up to three quits, each followed by a second of waiting for a quack, response or nocall of
    // this exact call.
    for (int i = 0; i < quit_tries; ++i) {
        rpc::send_empty(fd_, call_.hdr, rpc_quit, to_, to_len_);
        if (!wait) return;
        const std::int64_t deadline = now_ms() + 1000;
        for (std::int64_t left; (left = deadline - now_ms()) > 0;) {
            // When loop_wait returns false the loop rechecks the time left.
            if (!rpc::loop_wait(fd_, int(left))) continue;
            rpc_pkt_t pkt;
            socket_addr_t from;
            std::uint32_t from_len;
            status_t st;
            while (rpc::recvfrom(fd_, pkt, from, from_len, st) == rpc_rcv::ok) {
                const rpc_pkt_hdr_t& h = pkt.hdr;
                if (h.actuid == call_.hdr.actuid && h.seq == call_.hdr.seq &&
                    (h.ptype == rpc_quack || h.ptype == rpc_response || h.ptype == rpc_nocall))
                    return;
            }
        }
    }
}

}  // namespace

// --- calls ---------------------------------------------------------------------------------

void rpc::sar(handle_t h, unsigned options, const rpc_if_spec_t& ifspec, std::uint16_t opnum,
              const rpc_pkt_t& request, rpc_pkt_t& reply)
{
    // The call object outlives the catch, so quit still has its socket and slot; the fault is
    // raised again with its own status after quit.
    client_call call(h, request, reply);
    try {
        cleanup_handler handler;
        call.prepare(options, ifspec, opnum);
        call.run();
    } catch (const fault& f) {
        call.quit(f.status);
        pfm::enable_faults();
        pfm::signal(f.status);
    }
}

// With async acks on, owe_ack sends each ack as it is owed.
void rpc::set_async_ack(bool on) { cs.async_ack = on; }

// Closes every pooled socket, clears client and call state, and stops the acknowledger.
void rpc::reset_client()
{
    for (int i = 0; i < cs.npool; ++i) close(cs.pool[i].fd);
    cs = client_state{};
    rpc::detail::reset_calls();
    rpc::stop_periodic(ack_replies);
}

}  // namespace tally
