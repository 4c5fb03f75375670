// A client of the host's location broker for the integration tests: calls llb at port 135
// on the loopback and prints what came back.
//   lb_probe insert OBJECT PORT [TEXT]   an entry of object OBJECT (a small number) at
//   lb_probe delete OBJECT PORT          127.0.0.1:PORT; prints "status XXXXXXXX"
//   lb_probe insert_many OBJECT PORT N   N entries at ports PORT, PORT + 1, ...; prints the
//                                        status of the first that failed, else 0
//   lb_probe lookup [OBJECT]             every matching entry (0 or none: any object) in
//                                        calls of at most 400, one line "OBJECT PORT TEXT"
//                                        each, then "pages P P ..." and "status XXXXXXXX"
//   lb_probe glb                         the network brokers that llb lists, one line
//                                        "glb PORT ADDRESS TEXT" each
//   lb_probe serve OBJECT                a server of the runtime's test interface: registers
//                                        itself (also under that interface), prints
//                                        "Serving PORT STATUS" and answers until killed
//   lb_probe forward IN_BYTES OUT_BYTES  a call of the test interface sent to port 135,
//                                        which the broker forwards to the server; prints
//                                        "status XXXXXXXX" of the checked result
//   lb_probe client OBJECT PORT          the server's side through the location broker
//                                        client: register with both brokers, look up at
//                                        the network's, withdraw, look up again; prints
//                                        "STEP STATUS [count]" for each step
// LB_PROBE_BROKER names the broker's host (a.b.c.d; the loopback when unset) and
// LB_PROBE_ENTRY_HOST the host of the entries it makes (the same default).  With
// LB_PROBE_VIA=glb, insert, delete and lookup go to the network's broker that llb lists.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/faults.h"
#include "base/record_codec.h"
#include "idl/lb.h"
#include "lb/broker_client.h"
#include "rpc/server.h"
#include "rpc/test_interface.h"

using namespace tally;

namespace {

// The interface every test entry names.
constexpr uuid_t probe_interface{0x7e57, 0, 0, 0x0d, {0, 0, 0, 0, 0, 0, 9}};

uuid_t object_id(std::uint32_t n) { return uuid_t{n, 0, 0, 0x0d, {0, 0, 0, 0, 0, 0, 9}}; }

// The address in the variable, in host order; the loopback when it is unset.
std::uint32_t host_from_env(const char* name)
{
    const char* text = std::getenv(name);
    in_addr addr{};
    if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1) return 0x7f000001;
    return ntohl(addr.s_addr);
}

lb_entry probe_entry(std::uint32_t object, std::uint16_t port, const char* text)
{
    lb_entry e;
    e.object = object_id(object);
    e.interface = probe_interface;
    set_text(e.annotation, text);
    e.address = socket_inet_addr(host_from_env("LB_PROBE_ENTRY_HOST"), port);
    e.address_length = socket_addr_size;
    return e;
}

handle_t llb_handle()
{
    status_t st;
    handle_t h =
        rpc::bind(uuid::nil, socket_inet_addr(host_from_env("LB_PROBE_BROKER"), llb_ip_port),
                  socket_addr_size, st);
    if (h == nullptr) {
        std::printf("bind failed %08" PRIx32 "\n", st);
        std::exit(2);
    }
    return h;
}

bool via_glb = false;

template <class Op>
void call(handle_t h, typename Op::args& a)
{
    if (via_glb)
        glb_v4::call<Op>(h, a);
    else
        llb_v4::call<Op>(h, a);
}

template <class Op>
status_t change(handle_t h, const lb_entry& e)
{
    typename Op::args a;
    a.entry = e;
    call<Op>(h, a);
    return a.status;
}

std::uint16_t port_of(const lb_entry& e)
{
    status_t st;
    return socket::inq_port(e.address, e.address_length, st);
}

status_t lookup(handle_t h, const uuid_t& object, const uuid_t& interface)
{
    lb_lookup_op::args a;
    a.object = object;
    a.interface = interface;
    std::string pages = "pages";
    do {
        a.max = lb_lookup_max;
        call<lb_lookup_op>(h, a);
        if (a.status != status_ok) break;
        for (const lb_entry& e : a.entries.elems)
            std::printf("%" PRIu32 " %u %.*s\n", e.object.time_high, unsigned(port_of(e)),
                        int(strnlen(e.annotation, lb_annotation_size)), e.annotation);
        pages += ' ';
        pages += std::to_string(a.entries.elems.size());
    } while (a.lookup_handle != 0);
    std::printf("%s\n", pages.c_str());
    return a.status;
}

// The network brokers that llb lists.
std::vector<lb_entry> glb_entries(handle_t h, status_t& st)
{
    lb_lookup_op::args a;
    a.object = glb_default_object;
    a.interface = glb_v4::spec.id;
    a.max = lb_lookup_max;
    llb_v4::call<lb_lookup_op>(h, a);
    st = a.status;
    return a.entries.elems;
}

// What a server does through the client: the brokers are found as the client finds them
// (here through the sites of OKRA_KVR_GLB_SITE).
void through_client(std::uint32_t object, std::uint16_t port)
{
    lb::reach_brokers(true);
    const lb_entry wanted = probe_entry(object, port, "through the client");
    server_address address{wanted.address_length, wanted.address};
    lb_entry made;
    status_t st;
    lb::register_entry(wanted.object, wanted.type, wanted.interface, 0, wanted.annotation, address,
                       made, st);
    std::printf("register %08" PRIx32 "\n", st);
    const auto look = [&](const char* step) {
        std::uint32_t handle = 0, count = 0;
        lb_entry found[8];
        lb::lookup_range(wanted.object, uuid::nil, uuid::nil, nullptr, handle, 8, count, found, st);
        std::printf("%s %08" PRIx32 " %" PRIu32 "\n", step, st, count);
    };
    look("lookup");
    lb::unregister(made, st);
    std::printf("unregister %08" PRIx32 "\n", st);
    look("lookup");
}

[[noreturn]] void serve(handle_t h, std::uint32_t object)
{
    socket_addr_t addr;
    std::uint32_t length = 0;
    status_t st;
    rpc::use_family(socket_family_ip, addr, length, st);
    const std::uint16_t port = socket::inq_port(addr, length, st);
    testing_if::register_echo(st);
    lb_entry echo = probe_entry(object, port, "echo");
    echo.interface = testing_if::echo_if_spec.id;
    st = change<lb_insert_op>(h, echo);
    if (st == status_ok) st = change<lb_insert_op>(h, probe_entry(object, port, "serving"));
    std::printf("Serving %u %08" PRIx32 "\n", unsigned(port), st);
    std::fflush(stdout);
    rpc::listen(0, st);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    pfm::init(pfm_init_signal_handlers);
    const std::string_view what = argv[1];
    const std::uint32_t object = argc > 2 ? std::uint32_t(std::atol(argv[2])) : 0;
    const std::uint16_t port = argc > 3 ? std::uint16_t(std::atoi(argv[3])) : 0;
    const char* text = argc > 4 && what == "insert" ? argv[4] : "";
    handle_t h = llb_handle();
    status_t st = status_ok;
    if (const char* via = std::getenv("LB_PROBE_VIA"); via && std::string_view(via) == "glb") {
        const std::vector<lb_entry> glb = glb_entries(h, st);
        if (glb.empty()) {
            std::printf("no glb %08" PRIx32 "\n", st);
            return 2;
        }
        via_glb = true;
        rpc::set_binding(h, glb[0].address, glb[0].address_length, st);
    }
    if (what == "insert") {
        st = change<lb_insert_op>(h, probe_entry(object, port, text));
    } else if (what == "insert_many") {
        const int count = argc > 4 ? std::atoi(argv[4]) : 0;
        for (int i = 0; i < count && st == status_ok; ++i)
            st = change<lb_insert_op>(h, probe_entry(object, std::uint16_t(port + i), ""));
    } else if (what == "delete") {
        st = change<lb_delete_op>(h, probe_entry(object, port, text));
    } else if (what == "lookup") {
        st = lookup(h, object ? object_id(object) : uuid::nil, probe_interface);
    } else if (what == "glb") {
        for (const lb_entry& e : glb_entries(h, st)) {
            const in_addr ip{htonl(socket_inet_ip(e.address))};
            char address[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &ip, address, sizeof address);
            std::printf("glb %u %s %.*s\n", unsigned(port_of(e)), address,
                        int(strnlen(e.annotation, lb_annotation_size)), e.annotation);
        }
    } else if (what == "forward") {
        // Not idempotent: the server asks the first sender who it is, past the broker.
        st = testing_if::call_echo<testing_if::echo_op>(h, 1, object, port);
    } else if (what == "client") {
        through_client(object, port);
    } else if (what == "serve") {
        serve(h, object);
    } else {
        return 2;
    }
    std::printf("status %08" PRIx32 "\n", st);
    rpc::free_handle(h, st);
    return 0;
}
