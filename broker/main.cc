// tally-broker: the location broker of this host (llb, at its well-known port, which also
// forwards calls to the servers of this host) and of the network (glb, on a port of its
// own), in one process serving one table.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/faults.h"
#include "base/host.h"
#include "base/record_codec.h"
#include "base/service_notify.h"
#include "base/settings.h"
#include "broker/console.h"
#include "broker/forward.h"
#include "broker/managers.h"
#include "broker/probe.h"
#include "broker/store.h"
#include "rpc/debug.h"
#include "rpc/server.h"

namespace tally {
namespace {

// Seconds between two sweeps of dead entries; 0 turns the sweep off (a test that plays
// servers by entries alone needs them kept).
std::uint32_t probe_interval_seconds = 60;

[[noreturn]] void usage()
{
    std::fputs("usage: tally-broker [-v] [-z] [-s seconds] [--version]\n", stderr);
    std::exit(1);
}

void parse_options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            broker_verbose() = true;
        } else if (std::strcmp(argv[i], "-z") == 0) {
            rpc::debug = 255;
        } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            const auto seconds = whole_number(argv[++i], 86400);  // up to a day
            if (!seconds) usage();
            probe_interval_seconds = *seconds;
        } else {
            usage();
        }
    }
}

// The host's broker: one copy per host, since only one process can hold the port.
void open_llb_port()
{
    status_t st;
    open_forwarding_port(st);
    if (st == rpc_addr_in_use) {
        std::fprintf(stderr, "tally-broker: port %u is in use: tally-broker already running.\n",
                     unsigned(llb_ip_port));
        std::exit(1);
    }
    if (st != status_ok) {
        broker_error("Cannot open the broker's well-known port", st);
        std::exit(1);
    }
}

socket_addr_t open_glb_socket()
{
    socket_addr_t addr;
    std::uint32_t length = 0;
    status_t st;
    rpc::use_family(socket_family_ip, addr, length, st);
    if (st != status_ok) {
        broker_error("Cannot open the network broker's socket", st);
        std::exit(1);
    }
    return addr;
}

// This host's broker lists the network's broker, so that a search through the sites finds
// it.  Entries of an earlier run (another port) go first.
void register_glb(const socket_addr_t& glb_address)
{
    lb_entry self;
    self.object = glb_default_object;
    self.interface = glb_v4::spec.id;
    // Named by the host's name, as the servers name theirs: its address is the one other
    // hosts use, which the hosts file often does not name.
    char host[64];
    okra_hostname(host, sizeof host);
    set_text(self.annotation, (std::string("network broker @ ") + host).c_str());
    self.address = glb_address;
    self.address_length = socket_addr_size;

    broker_table& table = broker_entries();
    status_t st;
    const auto old =
        table.lookup(role_llb, self.object, uuid::nil, self.interface, 0, lb_lookup_max, st);
    for (const lb_entry& e : old.entries)
        if (e.type == uuid::nil && is_own_host(e.address, e.address_length))
            table.remove(e, role_llb);
    if (table.insert(self, role_llb) != status_ok || !save_table(table, broker_table_path())) {
        broker_error("Cannot register the network broker");
        std::exit(1);
    }
}

void run_broker(int argc, char** argv)
{
    parse_options(argc, argv);
    // The port first: a second copy must leave the first one's file alone.
    open_llb_port();
    const std::string dir = broker_table_path().substr(0, broker_table_path().rfind('/'));
    if (!dir.empty()) mkdir(dir.c_str(), 0755);  // an existing one is fine
    load_table(broker_entries(), broker_table_path());

    const socket_addr_t glb = open_glb_socket();
    broker_own_addresses() = {glb};
    if (!register_broker_interfaces()) std::exit(1);
    register_glb(glb);
    if (probe_interval_seconds > 0) start_dead_entry_probe(probe_interval_seconds);

    broker_trace(std::to_string(broker_entries().size()) + " entries");
    if (broker_verbose()) std::printf("Listening...\n");
    service_ready("serving");
    status_t st;
    rpc::listen(0, st);
    if (st != status_ok) broker_error("Rpc listen failed", st);
}

}  // namespace
}  // namespace tally

int main(int argc, char** argv)
{
    using namespace tally;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each message reaches a log or pipe whole
    // Anyone may ask which build this is.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tally-broker %s\n", TALLY_BUILD_VERSION);
        return 0;
    }

    if (getuid() != 0) {
        std::fputs("tally-broker: This program requires super user privileges\n", stderr);
        return 255;
    }
    pfm::init(pfm_init_signal_handlers);
    try {
        cleanup_handler top_level;
        run_broker(argc, argv);
    } catch (const fault&) {
    }
    // The table is saved after every change: nothing is left to write.
    service_stopping();
    std::printf("Terminating...\n");
    return 1;
}
