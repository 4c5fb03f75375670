// tallyd's start-up, serving and termination.
#pragma once

#include "lb/registrations.h"

namespace tally {

// Opens one datagram socket per valid address family, at most `max`; returns how many.
int use_families(server_address slist[], int max);

// The start-up sequence from the options on, ending in the listening loop.  Returns only
// through a fault (a fatal error, or a terminating signal).
void run_server(int argc, char** argv);

// Prints "Terminating...", closes the database and the log, withdraws every location-broker
// entry and exits with status 1.
[[noreturn]] void terminate_server();

}  // namespace tally
