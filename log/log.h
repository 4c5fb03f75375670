// The event log: an append-only file of fixed-layout records.
#pragma once

namespace tally {

// Sends the text to the system log at alert priority, then appends a fatal-error record.
void log_fatal_error(const char* text);

// Appends a message record under a vendor name.
void log_msg(const char* vendor_name, const char* text);

}  // namespace tally
