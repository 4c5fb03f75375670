// Arbitrary datagrams through the server's dispatch: hints, boot time, forwarding, the
// activities with their fragments, pings, acknowledgements and quits, the stubs of an
// interface registered as a real one is, and tallyd's interfaces with their managers as it
// registers them, over a database in a temporary directory of the process (calls
// marked idempotent reach them without a call-back).  Replies go to a loopback port nobody reads;
// time is virtual and moves a second per datagram, so call-backs that nobody answers are sent again
// and given up within a few datagrams.
//
// Input: datagrams as fuzz/datagrams.h reads them; those of one input arrive in turn at a
// fresh server.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/protection.h"
#include "base/clock.h"
#include "base/faults.h"
#include "base/settings.h"
#include "fuzz/datagrams.h"
#include "grant/tables.h"
#include "licdb/licdb.h"
#include "log/log.h"
#include "managers/interfaces.h"
#include "rpc/activity.h"
#include "rpc/client.h"
#include "rpc/internal.h"
#include "rpc/loop.h"
#include "rpc/server.h"
#include "rpc/test_interface.h"
#include "rpc/transmit.h"

namespace {

// The server's files, opened once: grants and log records of earlier inputs stay, as they
// would in a server that has served them.
bool open_server_files()
{
    using namespace tally;
    // In memory where the machine has it: every change of the database is synced, and a
    // synced write to a disk costs more than the rest of an input.
    static std::string dir;
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string made = std::string(base) + "/tally-fuzz-XXXXXX";
        if (mkdtemp(made.data())) {
            dir = made;
            break;
        }
    }
    if (dir.empty()) return false;
    // The files grow with every input; they go when the fuzzer ends.
    std::atexit([] { std::filesystem::remove_all(dir); });
    settings().licdb_name = dir + "/lic_db";
    settings().licdb_name_11 = dir + "/lic_db_1.1";
    settings().curdb_name = dir + "/cur_db";
    settings().uf_name = dir + "/user_file";
    settings().log_name = dir + "/log_file";
    set_admin_hosts_name(dir + "/admin_hosts");
    status_t st;
    init_log(st);
    if (st != status_ok) return false;
    return pfm::catch_faults([] {
               verify_db();
               init_db();
               init_vnd_info();
           }) == status_ok;
}

// The log is emptied once it passes this size: a report reads it from the start, and a log
// that grew with every input would slow each report down for the rest of the run.
constexpr off_t log_size_kept = 1 << 20;

void keep_log_small()
{
    using namespace tally;
    struct stat st;
    if (fstat(log_descriptor(), &st) != 0 || st.st_size <= log_size_kept) return;
    status_t status;
    cleanup_log(time_stamp_t(-1), status);  // no record is stamped after the last second
}

void register_served_interfaces(tally::status_t& st)
{
    using namespace tally;
    for (const served_interface& i : served_interfaces()) {
        rpc::register_mgr(uuid::nil, i.spec, i.stubs, i.managers, st);
        if (st != status_ok) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tally;
    static const bool files_open = open_server_files();
    if (!files_open) std::abort();
    keep_log_small();
    rpc::reset_client();
    rpc::reset_server();
    rpc::reset_loop();
    clock::freeze({1700000000, 0});
    rpc::set_virtual_time(true);
    uuid::set_last_uuid_path("/dev/null");
    status_t st;
    socket_addr_t addr;
    std::uint32_t len;
    rpc::use_family(socket_family_ip, addr, len, st);
    if (st != status_ok) return 0;
    testing_if::register_echo(st);
    if (st != status_ok) return 0;
    register_served_interfaces(st);
    if (st != status_ok) return 0;
    rpc::set_serve_while_calling(true);
    const socket_addr_t caller = socket_inet_addr(0x7F000001, 9);  // discard: nothing listens

    for_each_datagram(data, size, [&](std::vector<std::uint8_t>& datagram) {
        rpc_pkt_t pkt;
        if (rpc::check_datagram(datagram.data(), datagram.size(), pkt) != rpc_rcv::ok) return;
        pfm::catch_faults([&] { rpc::listen_dispatch(-1, pkt, caller, socket_addr_size, st); });
        clock::advance(1);
        rpc::detail::time_callbacks();
        rpc::detail::scan_activities();
    });
    return 0;
}
