// The log's records as the client library gives them: the selection a query asks the server
// for, and a record's fields in a tally_log_entry.  A report over the wire and a tool that
// reads a log file directly use the same two, so both see the same records the same way.
#pragma once

#include <functional>

#include "base/status.h"
#include "client/tally.h"
#include "idl/ls_log.h"
#include "log/report.h"

namespace tally::client_detail {

// A UUID as the library's callers hold it: its 16 bytes in their stored order.
tally_uuid from_uuid(const uuid_t& id);

// The server's selection for a query: the classes that hold its kinds, its window and its name
// lists.  "Bad parameter" for a list longer than the server takes, or a name that no
// record can hold.
status_t log_selection_of(const tally_log_query& query, log_selection& selection);

// Whether the query asks for records of this kind (the server selects by classes, which
// are wider than kinds).
bool log_kind_wanted(const tally_log_query& query, std::uint16_t kind);

// A record's fields, read from its stored body (one that fits its kind, or an empty one for a
// kind this library does not know); the fields its kind does not carry come out zero or
// empty.
void take_log_entry(std::uint16_t kind, const log_view& body, tally_log_entry& entry);

// Every record of the log file open on fd that the query selects, in order, to `each` as its
// kind and stored body (viewed until `each` returns).  A record that cannot be read ends the
// walk with its status (ls_log_invalid, ls_bad_io); a file that does not start with the log's
// mark is ls_log_invalid.
status_t walk_log_file(int fd, const tally_log_query& query,
                       const std::function<void(std::uint16_t kind, const log_view& body)>& each);

// walk_log_file's records, each as its tally_log_entry.
status_t read_log_file(int fd, const tally_log_query& query,
                       const std::function<void(const tally_log_entry&)>& each);

}  // namespace tally::client_detail
