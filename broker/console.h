// The broker's console lines on standard output, flushed so that each reaches a log or pipe
// whole.
#pragma once

#include <string>

#include "base/status.h"

namespace tally {

// "?(tally-broker) message" and, when status is not 0, its text: always printed.
void broker_error(const std::string& message, status_t status = 0);

// "(tally-broker) message": printed only with -v.
void broker_trace(const std::string& message);

// -v: trace lines on.
bool& broker_verbose();

}  // namespace tally
