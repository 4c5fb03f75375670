// Interim: only the system-log half of the log, until the log file itself is built.
#include "log/log.h"

#include <syslog.h>

namespace tally {

void log_fatal_error(const char* text) { syslog(LOG_ALERT, "%s", text); }

void log_msg(const char*, const char*) {}

}  // namespace tally
