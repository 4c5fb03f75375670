// What counts as a denial, in one place for every report: a request refused for want of
// licenses that was not answered by queueing (nor granted in the same call, which happens when
// a request finds others waiting but is at the front of its version's queue).  Not denials:
// "Still waiting" polls of a queued request, failed releases and check-ins, and requests for a
// product or version the server does not hold.
#pragma once

#include <cstdint>
#include <optional>

#include "client/tally.h"

namespace tally::tools {

// Whether an error record's status says the request was refused for want of licenses.
bool refused_for_licenses(std::uint32_t status);
bool refused_for_licenses(const tally_log_entry& e);
// Whether an action record answers the same client's refusal just before it: its place in
// the queue, or a grant in the same call.
bool answers_refusal(std::uint32_t action);

// Finds the denials in log records read in their order.  The server writes the queueing or
// grant that answers a refusal right after it, so a refusal is settled by the record that
// follows it, or by the log's end.
class denial_finder {
public:
    // Takes the next record; the refusal it settles as a denial, if any.
    std::optional<tally_log_entry> take(const tally_log_entry& e);
    // At the log's end: the refusal still open, which nothing answered.
    std::optional<tally_log_entry> finish();

private:
    std::optional<tally_log_entry> open_;
};

}  // namespace tally::tools
