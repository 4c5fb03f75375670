// tallyd: the license server daemon.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/faults.h"
#include "server/options.h"
#include "server/server.h"

int main(int argc, char** argv)
{
    using namespace tally;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each message reaches a log or pipe whole
    // Anyone may ask which build this is.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tallyd %s\n", TALLY_BUILD_VERSION);
        return 0;
    }

    if (getuid() != 0) {
        std::fputs("tallyd: This program requires super user privileges\n", stderr);
        return 255;
    }
    if (wants_usage(argc, argv)) usage(usage_kind::version);

    pfm::init(pfm_init_signal_handlers);
    try {
        cleanup_handler top_level;
        run_server(argc, argv);
    } catch (const fault&) {
        terminate_server();
    }
    terminate_server();
}
