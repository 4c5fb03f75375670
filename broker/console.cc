/*
 * Prints the broker's error and trace lines to standard output, flushing each one; whether trace
 * lines print depends on one process-wide flag that broker_verbose hands out by reference.
 */
#include "broker/console.h"

#include <cstdio>

namespace tally {

void broker_error(const std::string& message, status_t status)
{
    if (status == 0) {
        std::printf("?(tally-broker) %s\n", message.c_str());
    } else {
        char text[256];
        std::printf("?(tally-broker) %s %s\n", message.c_str(),
                    errors::c_text(status, text, sizeof text));
    }
    std::fflush(stdout);
}

void broker_trace(const std::string& message)
{
    if (!broker_verbose()) return;
    std::printf("(tally-broker) %s\n", message.c_str());
    std::fflush(stdout);
}

bool& broker_verbose()
{
    // Off until someone sets it through the returned reference.
    static bool verbose = false;
    return verbose;
}

}  // namespace tally
