// A hostile network for the torture test, run inside a sandbox against tallyd on loopback.
//   rpc_torture PORT SECONDS SEED
// For SECONDS, a child process sends the server a stream of bad datagrams: random bytes,
// mutated valid calls, truncated and oversized headers, stray fragments, forwarded packets
// from nowhere, control packets for activities it never had, answers nobody asked for,
// requests whose who-are-you call-back it never answers, and at the start 128 activities
// parked on a first fragment.  Meanwhile this process is a well-behaved client: it calls
// the server every 50 ms, an idempotent call and a call that needs a call-back in turn, and
// measures each.  Prints one line:
//   calls N failures F slowest_ms M hostile H
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "base/faults.h"
#include "idl/ls.h"
#include "rpc/client.h"
#include "rpc/management.h"
#include "rpc/transmit.h"

using namespace tally;

namespace {

using steady = std::chrono::steady_clock;

// Larger than any packet of the protocol: some hostile datagrams are.
constexpr std::size_t max_datagram = 1500;

class hostile_sender {
public:
    hostile_sender(std::uint16_t port, std::uint32_t seed) : random_(seed)
    {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(port);
        for (uuid_t& u : activities_) {
            u.time_high = random_();
            u.time_low = std::uint16_t(random_());
            u.family = 2;
        }
    }

    // Sends until `end`; returns the number of datagrams sent.
    std::uint64_t run(steady::time_point end, int burst)
    {
        for (int i = 0; i < 128; ++i) send(fragment(fresh_activity(), 0, false));
        auto next_silent = steady::now();
        while (steady::now() < end) {
            if (steady::now() >= next_silent) {
                send(request(fresh_activity(), 0));  // its call-back goes unanswered
                next_silent += std::chrono::seconds(3);
            }
            for (int i = 0; i < burst; ++i) send_one_hostile();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sent_;
    }

private:
    std::uint32_t below(std::uint32_t n) { return std::uint32_t(random_() % n); }

    uuid_t fresh_activity()
    {
        uuid_t u;
        u.time_high = random_();
        u.time_low = std::uint16_t(random_());
        u.family = 2;
        return u;
    }
    const uuid_t& known_activity() { return activities_[below(std::size(activities_))]; }

    rpc_pkt_t request(const uuid_t& act, std::uint8_t flags)
    {
        rpc_pkt_t pkt;
        pkt.hdr.ptype = rpc_request;
        pkt.hdr.drep = rpc::local_drep;
        pkt.hdr.flags = flags;
        const bool license = below(2) == 0;
        pkt.hdr.if_id = license ? ls_v1_if_spec.id : rrpc_v0_if_spec.id;
        pkt.hdr.if_vers = license ? ls_v1_if_spec.vers : rrpc_v0_if_spec.vers;
        pkt.hdr.opnum = std::uint16_t(below(license ? 20 : 5));
        pkt.hdr.actuid = act;
        pkt.hdr.seq = below(8);
        const std::uint16_t len = std::uint16_t(below(300));
        pkt.body.resize(len);
        for (auto& b : pkt.body) b = std::uint8_t(random_());
        pkt.hdr.len = len;
        return pkt;
    }

    rpc_pkt_t fragment(const uuid_t& act, std::uint16_t fragnum, bool last)
    {
        rpc_pkt_t pkt = request(act, std::uint8_t(rpc_f_frag | (last ? rpc_f_last_frag : 0)));
        pkt.hdr.fragnum = fragnum;
        return pkt;
    }

    void send(const rpc_pkt_t& pkt)
    {
        std::uint8_t datagram[max_datagram];
        const std::size_t n = rpc::pack_pkt(pkt, datagram, sizeof datagram);
        send_bytes(datagram, n);
    }

    void send_bytes(const std::uint8_t* bytes, std::size_t n)
    {
        sendto(fd_, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        ++sent_;
    }

    void send_one_hostile()
    {
        rpc_pkt_t pkt = request(known_activity(), below(2) ? rpc_f_idempotent : 0);
        std::uint8_t datagram[max_datagram];
        switch (below(9)) {
            case 0: {  // random bytes
                const std::size_t n = below(max_datagram);
                for (std::size_t i = 0; i < n; ++i) datagram[i] = std::uint8_t(random_());
                send_bytes(datagram, n);
                return;
            }
            case 1: {  // a valid call with a few bytes changed anywhere
                const std::size_t n = rpc::pack_pkt(pkt, datagram, sizeof datagram);
                for (int flips = 1 + int(below(8)); flips > 0; --flips)
                    datagram[below(std::uint32_t(n))] = std::uint8_t(random_());
                send_bytes(datagram, n);
                return;
            }
            case 2: {  // a header cut short
                const std::size_t n = rpc::pack_pkt(pkt, datagram, sizeof datagram);
                send_bytes(datagram, std::min<std::size_t>(n, below(rpc_pkt_hdr_size)));
                return;
            }
            case 3: {  // a length that claims more than came
                const std::size_t n = rpc::pack_pkt(pkt, datagram, sizeof datagram);
                pkt.hdr.len = std::uint16_t(random_());
                rpc::pack_hdr(pkt.hdr, datagram);
                send_bytes(datagram, n);
                return;
            }
            case 4:  // a stray fragment
                send(fragment(known_activity(), std::uint16_t(below(80)), below(4) == 0));
                return;
            case 5:  // forwarded, but not by this host's broker
                pkt.hdr.flags |= rpc_f_forwarded;
                pkt.fwd.addr_len = socket_addr_size;
                pkt.fwd.addr = socket_inet_addr(0x7F000001, 9);
                pkt.fwd.drep = rpc::local_drep;
                if (below(2)) pkt.hdr.flags2 = rpc_f2_fwd_info;
                break;
            case 6: {  // control packets of the protocol
                static constexpr std::uint8_t types[] = {rpc_ping, rpc_quit, rpc_ack, rpc_fack};
                pkt.hdr.ptype = types[below(4)];
                pkt.hdr.fragnum = std::uint16_t(below(4));
                pkt.hdr.len = 0;
                break;
            }
            case 7: {  // answers nobody asked for
                static constexpr std::uint8_t types[] = {rpc_response, rpc_fault, rpc_reject,
                                                         rpc_working, rpc_nocall};
                pkt.hdr.ptype = types[below(5)];
                break;
            }
            default:  // a call that needs a call-back, from a known or a new activity
                pkt = request(below(2) ? known_activity() : fresh_activity(), 0);
                break;
        }
        send(pkt);
    }

    std::mt19937 random_;
    int fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to_{};
    uuid_t activities_[300];
    std::uint64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: rpc_torture PORT SECONDS SEED\n");
        return 2;
    }
    const auto port = std::uint16_t(std::atoi(argv[1]));
    const auto end = steady::now() + std::chrono::seconds(std::atoi(argv[2]));
    const auto seed = std::uint32_t(std::strtoul(argv[3], nullptr, 10));
    const int burst = argc > 4 ? std::atoi(argv[4]) : 20;

    int counter[2];
    if (pipe(counter) != 0) return 1;
    std::fflush(nullptr);
    const pid_t hostile = fork();
    if (hostile == 0) {
        close(counter[0]);
        const std::uint64_t sent = hostile_sender(port, seed).run(end, burst);
        if (write(counter[1], &sent, sizeof sent) != sizeof sent) _exit(1);
        _exit(0);
    }
    close(counter[1]);

    pfm::init(pfm_init_signal_handlers);
    status_t st;
    handle_t h = rpc::bind(uuid::nil, socket_inet_addr(0x7F000001, port), socket_addr_size, st);
    int calls = 0, failures = 0;
    steady::duration slowest{};
    while (steady::now() < end) {
        const auto start = steady::now();
        if (calls % 2 == 0) {
            rrpc::are_you_there(h, st);
            if (st != status_ok) ++failures;
        } else {
            // Not idempotent, so it goes through a call-back.
            ls_Get_Svr_Info_op::args a;
            ls_v1::call<ls_Get_Svr_Info_op>(h, a);
            st = a.status;
            if (st != status_ok) ++failures;
        }
        const auto took = steady::now() - start;
        if (took > std::chrono::milliseconds(500))
            std::fprintf(stderr, "call %d (%s) took %lld ms, status %08" PRIx32 "\n", calls,
                         calls % 2 == 0 ? "idempotent" : "with a call-back",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                         st);
        slowest = std::max(slowest, took);
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::uint64_t sent = 0;
    if (read(counter[0], &sent, sizeof sent) != sizeof sent) return 1;
    waitpid(hostile, nullptr, 0);
    std::printf("calls %d failures %d slowest_ms %lld hostile %" PRIu64 "\n", calls, failures,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                sent);
    rpc::free_handle(h, st);
    return 0;
}
