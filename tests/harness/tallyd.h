// tallyd started in a sandbox as most integration tests want it: with -v (it says when it
// listens), without a TALLYD$ARGS of the machine's, and serving before the test goes on.
#pragma once

#include <gtest/gtest.h>

#include "tests/harness/sandbox.h"

namespace tally::testing {

struct served_tallyd {
    process daemon;
    int port = 0;  // its UDP port on the sandbox's loopback
};

// Fails the test (and leaves port 0) when the server does not come to listen.
inline served_tallyd start_tallyd(sandbox& box)
{
    run_options quiet;
    quiet.unset_env = {"TALLYD$ARGS"};
    served_tallyd s{box.start({TALLYD_PATH, "-v"}, quiet)};
    if (!s.daemon.wait_for_output("Listening...\n")) {
        ADD_FAILURE() << "tallyd did not listen: " << s.daemon.out() << s.daemon.err();
        return s;
    }
    s.port = box.tallyd_port();
    EXPECT_NE(s.port, 0);
    return s;
}

}  // namespace tally::testing
