/*
 * Sends readiness with a status line, and stopping, to the service manager through sd_notify.
 */
#include "base/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace tally {

void service_ready(const char* status)
{
    const std::string message = std::string("READY=1\nSTATUS=") + status;
    sd_notify(0, message.c_str());
}

void service_stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace tally
