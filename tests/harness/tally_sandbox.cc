// tally-sandbox: runs a command inside a fresh sandbox (see sandbox.h), for trying the
// daemons by hand and for scripts.  Its output is passed through; the exit status is the
// command's.
#include <sys/wait.h>

#include <cstdio>
#include <iostream>

#include "tests/harness/sandbox.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tally-sandbox command [argument...]\n");
        return 2;
    }
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), argv + 1, argv + argc);
    tally::testing::sandbox box;
    tally::testing::process p = box.start(command);
    int status = p.wait(std::chrono::hours(24));
    std::cout << p.out();
    std::cerr << p.err();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
