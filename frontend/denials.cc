#include "frontend/denials.h"

#include <cstring>

#include "base/status.h"
#include "frontend/log_summary.h"

namespace tally::tools {

namespace {

// The same client asking for the same product version.
bool same_requester(const tally_log_entry& a, const tally_log_entry& b)
{
    return a.product == b.product && std::strcmp(a.vendor, b.vendor) == 0 &&
           std::strcmp(a.version, b.version) == 0 && std::strcmp(a.user_name, b.user_name) == 0 &&
           std::strcmp(a.host_name, b.host_name) == 0 && std::strcmp(a.display, b.display) == 0;
}

bool is_answer(const tally_log_entry& e)
{
    return e.kind == TALLY_LOG_ACTION && answers_refusal(e.action);
}

}  // namespace

bool refused_for_licenses(std::uint32_t status)
{
    return status == ls_no_licenses_available || status == ls_others_waiting ||
           status == ls_not_enough_licenses;
}

bool refused_for_licenses(const tally_log_entry& e)
{
    return e.kind == TALLY_LOG_ERROR && refused_for_licenses(e.status);
}

bool answers_refusal(std::uint32_t action)
{
    return action == TALLY_ACTION_QUEUED || counts_as_grant(action);
}

std::optional<tally_log_entry> denial_finder::take(const tally_log_entry& e)
{
    std::optional<tally_log_entry> settled = std::move(open_);
    open_.reset();
    // Answered by a place in the queue or a grant.  (Two refusals in a row are two
    // requests, even within a second: a client may well ask again at once.)
    if (settled && same_requester(*settled, e) && is_answer(e)) settled.reset();
    if (refused_for_licenses(e)) open_ = e;
    return settled;
}

std::optional<tally_log_entry> denial_finder::finish()
{
    std::optional<tally_log_entry> settled = std::move(open_);
    open_.reset();
    return settled;
}

}  // namespace tally::tools
