// Server activities: one record per calling client activity, with which each call is executed
// once, its reply kept until acknowledged, large requests collected and large replies sent
// in blasts, pings, quits and fragment acknowledgements answered, the caller asked for its
// sequence number when it is not known, and idle activities aged out.
//
// Asking a caller who it is (the who-are-you call-back) never holds up the loop: the request
// waits in its activity while the call-back is out, every other activity is served
// meanwhile, and the answer arrives on the server socket like any other packet.  Only
// executing a call is exclusive: no manager runs while another is running.
#include "rpc/server.h"

#include <algorithm>
#include <cinttypes>

#include "base/clock.h"
#include "base/faults.h"
#include "rpc/activity.h"
#include "rpc/calls.h"
#include "rpc/conversation.h"
#include "rpc/debug.h"
#include "rpc/internal.h"
#include "rpc/loop.h"
#include "rpc/marshal.h"

namespace tally {

namespace {

enum act_state : std::uint8_t {
    st_frag,
    st_in_who_are_you,
    st_working,
    st_in_reply,
    st_replied,
    st_idle,
    st_passive,
};
constexpr const char* state_names[] = {"frag",    "in_who_are_you", "working", "in_reply",
                                       "replied", "idle",           "passive"};

constexpr std::uint32_t seq_unknown = 0xFFFFFFFF;
// Ages, in seconds since last use: a kept reply is dropped, an idle activity made passive,
// a passive one freed.
constexpr std::int64_t reply_keep_secs = 30, idle_secs = 45, passive_secs = 300;
// A request whose fragments stop coming is given up, and its slot freed, after this long: a
// client that sends a first fragment and falls silent cannot keep a slot for ever.
constexpr std::int64_t frag_keep_secs = 30;
constexpr std::int64_t retransmit_us = 1000000;
// The who-are-you call-back is sent again every second; a caller that has not answered in
// five seconds loses its request (dropped: a live client sends it again and is asked anew).
constexpr std::int64_t callback_resend_us = 1000000;
constexpr std::int64_t callback_give_up_us = 5000000;
constexpr std::size_t max_frag_body = rpc_max_body_size;

struct activity {
    bool used = false;
    act_state state = st_idle;
    uuid_t actuid;
    std::uint32_t seq = seq_unknown;
    std::int64_t last_use = 0;
    // The who-are-you call-back out for it: the complete request that waits for the answer
    // (present exactly in state in_who_are_you), and the call-back's own sequence number.
    rpc_pkt_ptr waiting;
    std::uint32_t callback_seq = 0;
    // Since when it waits on its caller: the call-back's first sending, or the last fragment
    // of a request still being collected.  Finer than last_use, which counts seconds: a
    // flood of new clients must find the truly oldest.
    std::int64_t waiting_since_us = 0;
    // What a passive record gives up:
    socket_addr_t caller;
    std::uint32_t caller_len = 0;
    int fd = -1;
    std::uint16_t ihint = rpc_no_hint;
    rpc_pkt_ptr reply;            // the saved reply, hdr.len bytes of body
    std::uint16_t next_frag = 0;  // first reply fragment not acknowledged
    std::uint16_t first_of_blast = 0;
    std::int32_t high_sent = -1;
    rpc_frag_list_t frags;       // the request's fragments
    std::uint32_t frag_seq = 0;  // ... and its sequence
    rpc_fack_state_t fack;
    bool interruptible = false;
    rpc_blast_t blast;
    std::int64_t last_xmit_us = 0;
};

struct activity_table {
    activity acts[rpc_max_activities];
    int executing = 0;  // calls executing
    int current = -1;   // the activity of the innermost call
    bool scan_postponed = false;
};
activity_table table;
activity* const acts = table.acts;

std::int64_t now_us()
{
    const clock_time t = clock::now();
    return t.sec * 1000000 + t.usec;
}

const char* act_text(const activity& a)
{
    rpc_pkt_hdr_t h;
    h.actuid = a.actuid;
    h.seq = a.seq;
    return rpc::act_seq_string(h);
}

void drop_request_frags(activity& a)
{
    rpc::free_frag_list(a.frags);
    a.fack = {};
}

// The call-back's request goes; the activity still does not know its caller's sequence.
void end_callback(activity& a)
{
    a.waiting.reset();
    a.state = st_idle;
}

void passivate(activity& a)
{
    drop_request_frags(a);
    a.waiting.reset();
    a.reply.reset();
    a.interruptible = false;
    a.state = st_passive;
}

void free_slot(activity& a)
{
    passivate(a);
    a.used = false;
}

int find_activity(const rpc_pkt_hdr_t& h)
{
    if (h.ahint < rpc_max_activities && acts[h.ahint].used && acts[h.ahint].actuid == h.actuid)
        return h.ahint;
    for (int i = 0; i < rpc_max_activities; ++i)
        if (acts[i].used && acts[i].actuid == h.actuid) return i;
    return -1;
}

// With every slot busy, the activity that has waited longest on its caller (for the rest of
// a request, or for the answer to a call-back) gives way to a new client: that caller has
// fallen silent or is far too slow, and must not lock everyone else out.
int oldest_waiting_on_caller()
{
    int oldest = -1;
    for (int i = 0; i < rpc_max_activities; ++i) {
        const activity& a = acts[i];
        if ((a.state == st_frag || a.state == st_in_who_are_you) &&
            (oldest < 0 || a.waiting_since_us < acts[oldest].waiting_since_us))
            oldest = i;
    }
    if (oldest >= 0) {
        if (rpc::debug)
            rpc::printf("(get_activity) Taking the slot of [%s]\n", act_text(acts[oldest]));
        free_slot(acts[oldest]);
    }
    return oldest;
}

int new_activity(const rpc_pkt_hdr_t& h, const socket_addr_t& from, std::uint32_t from_len)
{
    int slot = -1;
    for (int i = 0; i < rpc_max_activities && slot < 0; ++i)
        if (!acts[i].used) slot = i;
    for (int i = rpc_max_activities - 1; i >= 0 && slot < 0; --i)
        if (acts[i].state == st_idle || acts[i].state == st_passive) {
            free_slot(acts[i]);
            slot = i;
        }
    if (slot < 0) slot = oldest_waiting_on_caller();
    if (slot < 0) {
        if (rpc::debug) rpc::printf("(get_activity) Can't allocate slot\n");
        return -1;
    }
    activity& a = acts[slot];
    a.used = true;
    a.state = st_idle;
    a.actuid = h.actuid;
    a.seq = seq_unknown;
    a.caller = from;
    a.caller_len = from_len;
    a.blast = {};
    a.blast.size = (h.flags & rpc_f_blast_ok) ? rpc_initial_blast : 1;
    a.last_use = clock::seconds();
    return slot;
}

std::size_t frag_total(const activity& a)
{
    return rpc::frag_count(a.reply->hdr.len, max_frag_body);
}

bool reply_fragmented(const activity& a) { return a.reply && a.reply->hdr.len > max_frag_body; }

// Sends the saved reply: whole, or the next blast from the first fragment not acknowledged.
void send_reply(activity& a)
{
    if (!reply_fragmented(a)) {
        rpc::sendto(a.fd, *a.reply, a.caller, a.caller_len);
        a.state = st_replied;
    } else {
        bool final_sent = false;
        a.first_of_blast = a.next_frag;
        rpc::send_blast(a.fd, *a.reply, a.reply->hdr.len, max_frag_body, a.next_frag, a.blast.size,
                        a.high_sent, a.caller, a.caller_len, final_sent);
        if (final_sent) a.state = st_replied;
    }
    a.last_xmit_us = now_us();
}

// The caller gave the call up (a "quit", or a request of a newer call): what was collected
// or kept goes; a running manager is unwound when it is the innermost call.
void abandon(int ax)
{
    activity& a = acts[ax];
    switch (a.state) {
        case st_frag:
            drop_request_frags(a);
            a.state = st_idle;
            break;
        case st_in_reply:
        case st_replied:
            a.reply.reset();
            a.state = st_idle;
            break;
        case st_in_who_are_you:
            end_callback(a);
            break;
        case st_working:
            if (a.interruptible && table.current == ax) {
                a.interruptible = false;
                pfm::signal(rpc_call_abandoned);
            }
            break;
        default:
            break;
    }
}

// Marks the process busy executing a call of activity ax for a scope.
class call_scope {
public:
    explicit call_scope(int ax) : saved_(table.current)
    {
        ++table.executing;
        table.current = ax;
    }
    ~call_scope()
    {
        --table.executing;
        table.current = saved_;
    }
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;

private:
    int saved_;
};

// Runs the call of `request` on the interface of `entry`.
void execute(int ax, const rpc_if_entry_t& entry, rpc_pkt_t& request)
{
    activity& a = acts[ax];
    const rpc_pkt_hdr_t rq = request.hdr;
    a.state = st_working;
    a.seq = rq.seq;
    a.reply.reset();
    drop_request_frags(a);
    ++rpc::stats.calls_in;

    rpc_pkt_t reply;
    status_t fault_st;
    {
        call_scope scope(ax);
        rpc_handle_t sh;
        sh.magic = rpc_server_handle_magic;
        sh.hdr = rq;
        sh.proxy_seq = rq.seq;
        sh.family = a.caller.family;
        sh.server_addr = a.caller;
        sh.server_len = a.caller_len;
        sh.flags = rpc_h_bound | rpc_h_has_port | rpc_h_has_family;
        fault_st = pfm::catch_all([&] {
            a.interruptible = true;
            if (!rpc::detail::if_holds(entry, rq)) pfm::signal(rpc_unk_if);
            const rpc_mgr_epv_t* mepv = rpc::detail::choose_mgr(entry, rq.object);
            if (!mepv) pfm::signal(rpc_invalid_handle);
            const std::vector<rpc_server_stub_t>& stubs = entry.sepv->stubs;
            if (rq.opnum >= stubs.size() || !stubs[rq.opnum]) pfm::signal(rpc_op_rng_error);
            rpc_reader in(request);
            rpc_writer out(reply);
            stubs[rq.opnum](&sh, in, out, *mepv);
            out.finish();
        });
        a.interruptible = false;
    }

    rpc_pkt_hdr_t hdr = rq;
    hdr.ptype = rpc_response;
    if (fault_st != status_ok) {
        if (rpc::debug)
            rpc::printf("(rpc__execute_call) Fault while executing request, st=%08" PRIx32 "\n",
                        fault_st);
        const bool hidden = pfm::termination_fault(fault_st) || fault_st == rpc_listen_shutdown;
        rpc::set_pkt_body_st(reply, hidden ? rpc_comm_failure : fault_st);
        hdr.ptype = rpc_fault;
    }
    hdr.flags = 0;
    hdr.flags2 = 0;
    hdr.fragnum = 0;
    hdr.ahint = std::uint16_t(ax);
    hdr.ihint = a.ihint;
    hdr.len = reply.hdr.len;
    reply.hdr = hdr;

    if (rq.flags & rpc_f_maybe) {
        a.state = st_idle;
    } else if ((rq.flags & rpc_f_idempotent) && hdr.len <= max_frag_body) {
        // Cheaper to run again than to keep.
        rpc::sendto(a.fd, reply, a.caller, a.caller_len);
        a.state = st_idle;
    } else {
        a.reply = std::make_unique<rpc_pkt_t>(std::move(reply));
        a.next_frag = 0;
        a.high_sent = -1;
        a.state = reply_fragmented(a) ? st_in_reply : st_replied;
        send_reply(a);
    }
    a.last_use = clock::seconds();
    if (table.executing == 0 && table.scan_postponed) rpc::detail::scan_activities();

    if (pfm::termination_fault(fault_st)) pfm::signal(fault_st);
}

// A fragment of a request.  True, with the whole request in `whole`, once it is complete.
bool collect_fragment(int ax, const rpc_pkt_t& pkt, rpc_pkt_t& whole)
{
    activity& a = acts[ax];
    const rpc_pkt_hdr_t& h = pkt.hdr;
    if (!a.frags.first) a.fack = {};
    a.state = st_frag;
    a.frag_seq = h.seq;
    a.waiting_since_us = now_us();
    rpc_linked_pkt_t* linked = rpc::alloc_linked_pkt(&pkt, h.len);
    bool complete = false, duplicate = false;
    const bool inserted = rpc::insert_in_frag_list(a.frags, linked, complete, duplicate);
    rpc::free_linked_pkt(linked);
    if (!inserted) return false;
    if (complete) {
        rpc::reassemble_frag_list(a.frags, whole);
        whole.hdr.flags &= std::uint8_t(~(rpc_f_frag | rpc_f_last_frag | rpc_f_no_fack));
        whole.hdr.fragnum = 0;
        whole.hdr.ihint = h.ihint;
        whole.hdr.ahint = h.ahint;
        a.state = st_idle;
        return true;
    }
    if (rpc::fack_wanted(a.fack, h, duplicate, a.frags.high_contig, "handle_request_frag")) {
        rpc_pkt_hdr_t fack = h;
        fack.fragnum = a.frags.high_contig < 0 ? rpc_no_frag : std::uint16_t(a.frags.high_contig);
        rpc::send_empty(a.fd, fack, rpc_fack, a.caller, a.caller_len);
    }
    return false;
}

// The sequence number of the call the activity is busy with.
std::uint32_t current_seq(const activity& a)
{
    return a.state == st_in_who_are_you ? a.waiting->hdr.seq
           : a.state == st_frag         ? a.frag_seq
                                        : a.seq;
}

bool in_call(act_state s) { return s == st_working || s == st_in_reply || s == st_in_who_are_you; }

// The activity a ping or quit names, used now; a "nocall" and -1 when there is none.
int answered_activity(int socket, const rpc_pkt_hdr_t& h, const socket_addr_t& from,
                      std::uint32_t from_len)
{
    const int ax = find_activity(h);
    if (ax < 0)
        rpc::send_empty(socket, h, rpc_nocall, from, from_len);
    else
        acts[ax].last_use = clock::seconds();
    return ax;
}

void reject(int socket, rpc_pkt_t& pkt, status_t st, const socket_addr_t& to, std::uint32_t to_len)
{
    if (!(pkt.hdr.flags & rpc_f_broadcast)) rpc::send_rejection(socket, st, pkt, to, to_len);
}

// --- the who-are-you call-back ---------------------------------------------------------------

// Sends (again) the call-back of activity a: a request of the conversation interface from
// this process's own activity, idempotent, from the server socket the request came in on.
void send_who_are_you(activity& a)
{
    conv_who_are_you_op::args args;
    args.actuid = a.actuid;
    args.boot_time = rpc::server_boot_time();
    rpc_pkt_t pkt;
    rpc_writer w(pkt, rpc::send_drep(), rpc_in_args_too_big);
    rpc_marshal_request<conv_who_are_you_op>(w, args);
    w.finish();
    pkt.hdr.ptype = rpc_request;
    pkt.hdr.flags = rpc_f_idempotent;
    pkt.hdr.if_id = conv_v3_if_spec.id;
    pkt.hdr.if_vers = conv_v3_if_spec.vers;
    pkt.hdr.opnum = conv_who_are_you_op::opnum;
    pkt.hdr.actuid = rpc::get_my_activity();
    pkt.hdr.seq = a.callback_seq;
    rpc::sendto(a.fd, pkt, a.caller, a.caller_len);
    a.last_xmit_us = now_us();
}

// Puts the complete request of activity ax aside and asks its caller who it is.
void start_callback(int ax, const rpc_pkt_t& request)
{
    activity& a = acts[ax];
    a.waiting = std::make_unique<rpc_pkt_t>();
    a.waiting->hdr = request.hdr;
    a.waiting->body.assign(request.body.begin(), request.body.begin() + request.hdr.len);
    a.state = st_in_who_are_you;
    a.callback_seq = rpc::detail::next_seq();
    a.waiting_since_us = now_us();
    // A call-back is a call this process makes: counted once, however often it is resent.
    ++rpc::stats.calls_out;
    send_who_are_you(a);
    if (!rpc::periodic_running(rpc::detail::time_callbacks))
        rpc::periodically(rpc::detail::time_callbacks, "RPC call-back timer", 1);
}

// The activity whose call-back an answer is for: its sequence, from the very address asked.
int callback_activity(std::uint32_t seq, const socket_addr_t& from)
{
    for (int i = 0; i < rpc_max_activities; ++i) {
        const activity& a = acts[i];
        if (a.used && a.state == st_in_who_are_you && a.callback_seq == seq && a.caller == from)
            return i;
    }
    return -1;
}

// What an answer to a call-back says: the caller's sequence, or why it has none for us.
status_t callback_result(const rpc_pkt_t& answer, std::uint32_t& seq)
{
    if (answer.hdr.ptype != rpc_response) {
        status_t st;
        rpc::get_pkt_body_st(answer, st);
        return st != status_ok ? st : rpc_comm_failure;
    }
    conv_who_are_you_op::args args;
    const status_t unmarshalled = pfm::catch_faults([&] {
        rpc_reader in(answer);
        rpc_unmarshal_reply<conv_who_are_you_op>(in, args);
    });
    if (unmarshalled != status_ok) return rpc_comm_failure;
    seq = args.seq;
    return args.status;
}

// The caller's current sequence is `caller_seq`: its request runs unless it is an old one.
void run_for_known_caller(int ax, std::uint32_t caller_seq, rpc_pkt_t& request)
{
    activity& a = acts[ax];
    a.seq = caller_seq - 1;
    if (request.hdr.seq <= a.seq) {
        if (rpc::debug)
            rpc::printf("(do_request) Old sequence, previous=%ld [%s]\n", long(a.seq),
                        rpc::act_seq_string(request.hdr));
        return;
    }
    std::uint16_t ifx = 0;
    const rpc_if_entry_t* e = rpc::detail::find_if(request.hdr, ifx);
    if (!e) {
        reject(a.fd, request, rpc_unk_if, a.caller, a.caller_len);
        return;
    }
    execute(ax, *e, request);
}

}  // namespace

void rpc::detail::do_request(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                             std::uint32_t from_len)
{
    rpc_pkt_hdr_t& h = pkt.hdr;
    std::uint16_t ifx = 0;
    const rpc_if_entry_t* e = rpc::detail::find_if(h, ifx);
    if (!e) {
        if (rpc::debug)
            rpc::printf("(do_request) Unknown interface [%s]\n", rpc::act_seq_string(h));
        reject(socket, pkt, rpc_unk_if, from, from_len);
        return;
    }
    if (h.opnum >= e->spec.opcnt) {
        if (rpc::debug)
            rpc::printf("(do_request) Opnum out of range [%s]\n", rpc::act_seq_string(h));
        reject(socket, pkt, rpc_op_rng_error, from, from_len);
        return;
    }
    h.ihint = ifx;
    int ax = find_activity(h);
    if (ax < 0) ax = new_activity(h, from, from_len);
    if (ax < 0) return;
    activity& a = acts[ax];
    h.ahint = std::uint16_t(ax);
    a.last_use = clock::seconds();

    if (in_call(a.state)) {
        if (h.seq <= current_seq(a)) {
            if (rpc::debug)
                rpc::printf("(do_request) Got inappropriate request (state=%s) [%s]\n",
                            state_names[a.state], rpc::act_seq_string(h));
            return;
        }
        abandon(ax);
        if (in_call(a.state)) return;  // still running: the client sends the request again
    }
    if (a.state == st_passive) a.state = st_idle;
    if (a.state != st_idle && a.state != st_replied && a.state != st_frag) {
        rpc::printf("(do_request) Invalid state (state=%s) [%s]\n", state_names[a.state],
                    rpc::act_seq_string(h));
        rpc::die("invalid activity state", __FILE__, __LINE__);
    }
    a.caller = from;
    a.caller_len = from_len;
    a.fd = socket;
    a.ihint = ifx;

    const bool idempotent = h.flags & rpc_f_idempotent;
    // Fragments already acknowledged must stay until the call is complete or given up: a
    // late copy of an older request leaves them alone.
    const bool old = (a.seq != seq_unknown && h.seq < a.seq) ||
                     (a.state == st_frag && h.seq < a.frag_seq) ||
                     (a.state == st_frag && a.seq != seq_unknown && h.seq == a.seq);
    if (old) {
        if (rpc::debug)
            rpc::printf("(do_request) Old sequence, previous=%ld [%s]\n", long(a.seq),
                        rpc::act_seq_string(h));
        return;
    }
    if (a.seq != seq_unknown) {
        if (h.seq == a.seq && a.state == st_replied) {
            send_reply(a);  // the reply was lost: as for a ping
            return;
        }
        if (h.seq == a.seq && a.state == st_idle && !idempotent) {
            rpc::send_rejection(socket, rpc_proto_error, pkt, from, from_len);
            return;
        }
    }
    if (a.state == st_frag && h.seq != a.frag_seq) {
        drop_request_frags(a);
        a.state = st_idle;
    }
    rpc_pkt_t whole;
    rpc_pkt_t& request = (h.flags & rpc_f_frag) ? whole : pkt;
    if ((h.flags & rpc_f_frag) && !collect_fragment(ax, pkt, whole)) return;

    // The caller is asked who it is once its request is complete; the request waits in its
    // activity meanwhile, and the loop goes on.  This very process is asked directly.
    if (!idempotent && a.seq == seq_unknown) {
        if (h.actuid != rpc::get_my_activity()) {
            start_callback(ax, request);
            return;
        }
        // Still a call-back, though answered without a packet.
        ++rpc::stats.calls_out;
        std::uint32_t seq = 0;
        status_t st;
        rpc::who_are_you(h.actuid, rpc::server_boot_time(), seq, st);
        if (st != status_ok)
            reject(socket, pkt, st, from, from_len);
        else
            run_for_known_caller(ax, seq, request);
        return;
    }
    execute(ax, *e, request);
}

bool rpc::detail::is_callback_answer(const rpc_pkt_hdr_t& h)
{
    return (h.ptype == rpc_response || h.ptype == rpc_fault || h.ptype == rpc_reject) &&
           h.actuid == rpc::get_my_activity();
}

void rpc::detail::do_callback_answer(rpc_pkt_t& pkt, const socket_addr_t& from)
{
    const int ax = callback_activity(pkt.hdr.seq, from);
    if (ax < 0) return;  // late, repeated, or not from the caller asked
    activity& a = acts[ax];
    rpc_pkt_ptr request = std::move(a.waiting);
    end_callback(a);
    a.last_use = clock::seconds();
    std::uint32_t seq = 0;
    if (const status_t st = callback_result(pkt, seq)) {
        if (rpc::debug) rpc::printf("(who_are_you) who_are_you failed, st=%08" PRIx32 "\n", st);
        reject(a.fd, *request, st, a.caller, a.caller_len);
        return;
    }
    if (table.executing > 0) {
        // A manager is running (its own outgoing call turned the loop): the sequence is kept,
        // and the caller's next ping finds no call and sends the request again.
        a.seq = seq - 1;
        return;
    }
    run_for_known_caller(ax, seq, *request);
}

void rpc::detail::time_callbacks()
{
    const std::int64_t now = now_us();
    bool out = false;
    for (activity& a : table.acts) {
        if (!a.used || a.state != st_in_who_are_you) continue;
        if (now - a.waiting_since_us >= callback_give_up_us) {
            if (rpc::debug)
                rpc::printf("(who_are_you) No answer, request dropped [%s]\n", act_text(a));
            end_callback(a);
            continue;
        }
        // A little early rather than a whole timer interval late.
        if (now - a.last_xmit_us >= callback_resend_us * 9 / 10) send_who_are_you(a);
        out = true;
    }
    if (!out) rpc::stop_periodic(rpc::detail::time_callbacks);
}

void rpc::detail::do_ping(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                          std::uint32_t from_len)
{
    rpc_pkt_hdr_t& h = pkt.hdr;
    const int ax = answered_activity(socket, h, from, from_len);
    if (ax < 0) return;
    activity& a = acts[ax];
    h.ahint = std::uint16_t(ax);
    h.ihint = a.ihint;
    // Busy asking the caller who it is: the call is known and in progress.
    if (a.state == st_in_who_are_you && h.seq == a.waiting->hdr.seq) {
        rpc::send_empty(socket, h, rpc_working, from, from_len);
        return;
    }
    if (a.seq == seq_unknown || h.seq > a.seq) {
        rpc::send_empty(socket, h, rpc_nocall, from, from_len);
        return;
    }
    if (h.seq < a.seq) return;
    switch (a.state) {
        case st_working:
            rpc::send_empty(socket, h, rpc_working, from, from_len);
            break;
        case st_in_reply:
        case st_replied:
            if (reply_fragmented(a) && a.next_frag == 0) {
                a.blast.size = std::max<std::uint16_t>(1, a.blast.size / 2);
                if (rpc::debug)
                    rpc::printf("(ping_common) Reduced blast size to %u, frag=%u\n",
                                unsigned(a.blast.size), unsigned(h.fragnum));
            }
            send_reply(a);
            break;
        default:
            rpc::send_empty(socket, h, rpc_nocall, from, from_len);
            break;
    }
}

void rpc::detail::do_ack(int, rpc_pkt_t& pkt, const socket_addr_t&, std::uint32_t)
{
    const int ax = find_activity(pkt.hdr);
    if (ax < 0) return;
    activity& a = acts[ax];
    a.last_use = clock::seconds();
    if (a.state == st_replied && a.seq != seq_unknown && pkt.hdr.seq >= a.seq) {
        a.reply.reset();
        a.state = st_idle;
    }
}

void rpc::detail::do_fack(int, rpc_pkt_t& pkt, const socket_addr_t&, std::uint32_t)
{
    const rpc_pkt_hdr_t& h = pkt.hdr;
    const int ax = find_activity(h);
    if (ax < 0) return;
    activity& a = acts[ax];
    a.last_use = clock::seconds();
    if ((a.state == st_in_reply || a.state == st_replied) && h.seq == a.seq &&
        reply_fragmented(a)) {
        if (rpc::process_fack(a.blast, h.fragnum, a.first_of_blast)) return;
        a.next_frag = h.fragnum == rpc_no_frag ? 0 : std::uint16_t(h.fragnum + 1);
        if (a.next_frag < frag_total(a)) send_reply(a);
        return;
    }
    if (rpc::debug)
        rpc::printf("(do_fack) Anomalous fack (state=%s) [%s]\n", state_names[a.state],
                    rpc::act_seq_string(h));
}

void rpc::detail::do_quit(int socket, rpc_pkt_t& pkt, const socket_addr_t& from,
                          std::uint32_t from_len)
{
    const rpc_pkt_hdr_t& h = pkt.hdr;
    const int ax = answered_activity(socket, h, from, from_len);
    if (ax < 0) return;
    activity& a = acts[ax];
    rpc::send_empty(socket, h, rpc_quack, from, from_len);
    // Only the call the quit names: a late copy of an old quit leaves a newer call alone.
    const std::uint32_t current = current_seq(a);
    if (current != seq_unknown && h.seq >= current) abandon(ax);
}

bool rpc::detail::server_busy() { return table.executing > 0; }

namespace {

// What time does to one activity: a kept reply is sent again, then dropped; an idle activity
// is made passive, a passive one freed.
void age(activity& a, std::int64_t now)
{
    const std::int64_t age = now - a.last_use;
    switch (a.state) {
        case st_in_reply:
        case st_replied:
            if (age > reply_keep_secs) {
                if (rpc::debug) rpc::printf("(scan_activities) Dropping reply [%s]\n", act_text(a));
                a.reply.reset();
                a.state = st_idle;
            } else if (now_us() - a.last_xmit_us > retransmit_us) {
                if (rpc::debug)
                    rpc::printf("(scan_activities) Retransmitting reply (state=%s) [%s]\n",
                                state_names[a.state], act_text(a));
                send_reply(a);
            }
            break;
        case st_frag:
            if (age > frag_keep_secs) {
                if (rpc::debug)
                    rpc::printf("(scan_activities) Freeing silent fragments [%s]\n", act_text(a));
                free_slot(a);
            }
            break;
        case st_idle:
            if (age > idle_secs) {
                if (rpc::debug)
                    rpc::printf("(scan_activities) Passivating idle [%s]\n", act_text(a));
                passivate(a);
            }
            break;
        case st_passive:
            if (age > passive_secs) {
                if (rpc::debug)
                    rpc::printf("(scan_activities) Freeing passive [%s]\n", act_text(a));
                free_slot(a);
            }
            break;
        default:
            break;
    }
}

}  // namespace

void rpc::detail::scan_activities()
{
    if (table.executing > 0) {
        table.scan_postponed = true;
        if (rpc::debug) rpc::printf("(scan_activities) being postponed\n");
        return;
    }
    table.scan_postponed = false;
    rpc_lock_guard lock;
    const std::int64_t now = clock::seconds();
    for (activity& a : table.acts)
        if (a.used) age(a, now);
    lock.unlock();
}

void rpc::detail::reset_activities()
{
    for (activity& a : table.acts) {
        free_slot(a);
        a.seq = seq_unknown;
        a.state = st_idle;
    }
    table.executing = 0;
    table.current = -1;
    table.scan_postponed = false;
}

}  // namespace tally
