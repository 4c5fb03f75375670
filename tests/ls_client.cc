// A licensed application for the integration tests, on the library's C interface alone: it
// binds to a server and runs the steps it is given in order, printing one line per step:
// "<step> ok" or "<step> <status text>".
//
//   ls_client [options] STEP...
//   options: --server NAME   (default: $TALLY_SERVER, or this host's server)
//            --vendor UUID --product N --version V --tokens N --interval SECONDS --user NAME
//   steps:   request         ask for the tokens
//            queue           ask, and wait in the queue (polling every second); prints
//                            "queue place N" once when queued
//            check           check in
//            release         give the tokens back
//            users           "users <count> <total>", then "user <name> <tokens>" per holder
//            size            "size <requests waiting>"
//            products        "product <number> <name> <version> type <t> licenses <n>" per
//                            record of the vendor, then "products <count> more <0|1>"
//            vendor:NAME     "vendor <UUID>" of the vendor of that name
//            sleep:SECONDS   pause (a decimal number)
//            await:PATH      wait (at most a minute) until PATH exists
//            mark:PATH:TEXT  append the line TEXT to PATH
// The exit code is 0 when every step succeeded, 1 otherwise, 2 for a usage error.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tally.h"

namespace {

bool report(const std::string& step, tally_status st)
{
    if (st == 0) {
        std::printf("%s ok\n", step.c_str());
    } else {
        char text[160];
        std::printf("%s %s\n", step.c_str(), tally_status_text(st, text, sizeof text));
    }
    std::fflush(stdout);
    return st == 0;
}

void first_place(const tally_grant* g, void* context)
{
    bool& shown = *static_cast<bool*>(context);
    if (shown) return;
    shown = true;
    std::printf("queue place %" PRIu32 "\n", g->wait_pos);
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: ls_client [--server NAME] [--vendor UUID] [--product N] "
                 "[--version V] [--tokens N] [--interval S] [--user NAME] STEP...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* server_name = nullptr;
    const char* vendor = "4ca0fd5cf000.0d.00.02.1a.9a.00.00.00";  // the test vendor
    tally_request rq{};
    rq.product = 4;
    rq.version = "1.0";
    rq.tokens = 1;
    rq.type = TALLY_CONCURRENT;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            steps.push_back(arg);
            continue;
        }
        if (i + 1 == argc) return usage();
        const char* value = argv[++i];
        if (arg == "--server")
            server_name = value;
        else if (arg == "--vendor")
            vendor = value;
        else if (arg == "--product")
            rq.product = std::uint32_t(std::strtoul(value, nullptr, 10));
        else if (arg == "--version")
            rq.version = value;
        else if (arg == "--tokens")
            rq.tokens = std::int32_t(std::strtol(value, nullptr, 10));
        else if (arg == "--interval")
            rq.check_interval = std::uint32_t(std::strtoul(value, nullptr, 10));
        else if (arg == "--user")
            rq.user_name = value;
        else
            return usage();
    }
    if (steps.empty()) return usage();
    if (!report("vendor", tally_uuid_parse(vendor, &rq.vendor))) return 1;

    tally_server* server = nullptr;
    if (!report("open", tally_open(server_name, &server))) return 1;
    tally_grant grant{};
    bool ok = true;
    for (const std::string& step : steps) {
        const std::size_t colon = step.find(':');
        const std::string verb = step.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "request") {
            ok &= report(verb, tally_request_license(server, &rq, &grant));
        } else if (verb == "queue") {
            bool shown = false;
            ok &= report(verb,
                         tally_request_and_wait(server, &rq, &grant, 1, 0, first_place, &shown));
        } else if (verb == "check") {
            ok &= report(verb, tally_check_in(server, &grant, 0));
        } else if (verb == "release") {
            ok &= report(verb, tally_release(server, &grant));
        } else if (verb == "users") {
            tally_user users[32];
            std::size_t count = 0;
            int more = 0;
            std::uint32_t total = 0;
            const tally_status st = tally_current_users(server, &rq.vendor, rq.product, rq.version,
                                                        users, 32, &count, &more, &total);
            if (st == 0) {
                std::printf("users %zu %" PRIu32 "\n", count, total);
                for (std::size_t u = 0; u < count; ++u)
                    std::printf("user %s %" PRId32 "\n", users[u].user_name, users[u].tokens);
            }
            ok &= report(verb, st);
        } else if (verb == "size") {
            std::uint32_t n = 0;
            const tally_status st =
                tally_wait_queue_size(server, &rq.vendor, rq.product, rq.version, &n);
            if (st == 0) std::printf("size %" PRIu32 "\n", n);
            ok &= report(verb, st);
        } else if (verb == "products") {
            tally_product records[8];
            std::size_t count = 0;
            int more = 0;
            const tally_status st = tally_products(server, &rq.vendor, records, 8, &count, &more);
            for (std::size_t p = 0; st == 0 && p < count; ++p)
                std::printf("product %" PRIu32 " %s %s type %" PRIu32 " licenses %" PRId32 "\n",
                            records[p].product, records[p].name, records[p].version,
                            records[p].type, records[p].licenses);
            if (st == 0) std::printf("products %zu more %d\n", count, more);
            ok &= report(verb, st);
        } else if (verb == "vendor") {
            tally_uuid id;
            const tally_status st = tally_vendor_by_name(server, arg.c_str(), &id);
            if (st == 0) {
                char text[TALLY_UUID_TEXT];
                tally_uuid_format(&id, text);
                std::printf("vendor %s\n", text);
            }
            ok &= report(step, st);
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(arg.c_str())));
        } else if (verb == "await") {
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (access(arg.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (verb == "mark") {
            const std::size_t at = arg.find(':');
            if (at == std::string::npos) return usage();
            if (std::FILE* f = std::fopen(arg.substr(0, at).c_str(), "a")) {
                std::fprintf(f, "%s\n", arg.substr(at + 1).c_str());
                std::fclose(f);
            }
        } else {
            return usage();
        }
    }
    tally_close(server);
    return ok ? 0 : 1;
}
