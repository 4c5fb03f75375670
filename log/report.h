// The log report: the records of the log that a selection takes, a page at a time from a
// cursor (the file offset of the next record to read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "log/log_record.h"
#include "log_records/log_page.h"

namespace tally {

constexpr std::size_t log_report_page = 50;

// A name filter: when `on`, a record passes only when its field is one of `names` exactly.
struct log_name_filter {
    bool on = false;
    std::vector<std::string> names;
};

struct log_selection {
    // Record classes: every class, or actions (kinds 2 and 3), errors (1), start and stop (4
    // and 5), messages (6), fatal errors (7), database changes (8 to 14).
    bool all = false, actions = false, errors = false, start_stop = false, messages = false,
         fatal = false, changes = false;
    time_stamp_t from = 0, to = 0;  // 0: open
    log_name_filter vendors, products, users;
};

// Whether the selection takes the record.  A filter that does not apply to the record's kind
// is passed over (start and stop records) or refuses it (a product or user filter for a
// message, any filter for a fatal error...).
bool log_selected(const log_selection& selection, const log_record& record);
// The same for a stored body that fits its kind, read where it lies.
bool log_selected(const log_selection& selection, std::uint16_t kind, const log_view& body);

// Up to log_report_page selected records from `cursor` (0: the start) of the log open on
// `fd`, in their stored form.  The cursor comes back 0 when the end of the file
// was reached, otherwise at the next unread record.  A record that cannot be read ends the page
// with its status (ls_log_invalid or ls_bad_io) and the records selected before it; the cursor then
// stays at the record.
void log_report(int fd, const log_selection& selection, std::uint32_t& cursor, log_page& page,
                status_t& status);

}  // namespace tally
