// tallyd's start-up, serving and termination.
#pragma once

#include "server/interim.h"

namespace tally {

constexpr int max_families = 32;
constexpr int max_registrations = 512;

// The server's own state: its sockets and the location-broker entries it registered, so
// that termination can withdraw them.
struct server_state {
    interim::server_address slist[max_families];
    int families = 0;
    interim::lb_entry_t entries[max_registrations];
    int entry_count = 0;
};

server_state& server();

// Opens one datagram socket per valid address family, at most `max`; returns how many.
int use_families(interim::server_address slist[], int max);

// The start-up sequence from the options on, ending in the listening loop.  Returns only
// through a fault (a fatal error, or a terminating signal).
void run_server(int argc, char** argv);

// Prints "Terminating...", closes the database and the log, withdraws every location-broker
// entry and exits with status 1.
[[noreturn]] void terminate_server();

}  // namespace tally
