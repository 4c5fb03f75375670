// Telling the service manager how the daemon is doing: ready once it listens, stopping when
// it ends.  Nothing happens when no service manager asked (NOTIFY_SOCKET unset), so the
// daemons run the same from a unit, a script or a test.
#pragma once

namespace tally {

// "READY=1" with a status line for the manager to show.
void service_ready(const char* status);
// "STOPPING=1".
void service_stopping();

}  // namespace tally
