/*
 * Serves log report pages. The request's flags, dates and up to three name filters become a
 * log_selection, and log_report uses it to fill one page of entries starting at the caller's
 * cursor. The release-1.1 page is the same report with shared-grant actions removed afterwards.
 * Cleanup goes through run_change with the caller's handle.
 */
#include "managers/log_reports.h"

#include <algorithm>

#include "log/log.h"
#include "log/report.h"
#include "managers/run.h"

namespace tally {

namespace {

log_name_filter filter_of(std::uint32_t on, const ls_log_names& list, std::uint32_t last)
{
    log_name_filter filter;
    filter.on = on != 0;
    if (!filter.on) return filter;
    // last is read as signed, so 0xFFFFFFFF means -1 and an empty filter list. With 3 names sent,
    // last 2 selects all three and last 3 faults.
    const std::int64_t count = std::int64_t(std::int32_t(last)) + 1;
    if (count < 0 || count > std::int64_t(list.names.size())) pfm::signal(kva_invalid_bound);
    filter.names.assign(list.names.begin(), list.names.begin() + count);
    return filter;
}

template <class Args>
log_selection selection_of(const Args& a)
{
    log_selection s;
    s.all = a.all != 0;
    s.actions = a.actions != 0;
    s.errors = a.errors != 0;
    s.start_stop = a.start_stop != 0;
    s.messages = a.messages != 0;
    s.fatal = a.fatal != 0;
    s.changes = a.changes != 0;
    s.from = a.from;
    s.to = a.to;
    // The filters are built before run_manager in report_page, so a bad bound faults before the
    // page is cleared or the log is read.
    s.vendors = filter_of(a.vendor_filter, a.vendors, a.vendor_last);
    s.products = filter_of(a.product_filter, a.products, a.product_last);
    s.users = filter_of(a.user_filter, a.users, a.user_last);
    return s;
}

// Records of a shared grant joined or released, which release 1.1 did not know.
bool shared_action(std::uint16_t kind, const log_view& body)
{
    if (kind != log_kind_action) return false;
    const std::uint32_t action = body.u32(lic_off::action_code);
    return action == action_joined || action == action_release_shared;
}

template <class Args>
void report_page(const char* name, Args& a)
{
    const log_selection selection = selection_of(a);
    a.entries.entries.clear();
    run_manager(name, a.status, [&] {
        log_report(log_descriptor(), selection, a.cursor, a.entries.entries, a.status);
    });
    // Wraps to 0xFFFFFFFF for an empty page.
    a.last = std::uint32_t(std::int32_t(a.entries.entries.size()) - 1);
}

}  // namespace

void ls_Log_Rpt(handle_t, ls_Log_Rpt_op::args& a) { report_page("ls_Log_Rpt", a); }

void ls_Log_Rpt_11(handle_t, ls_Log_Rpt_11_op::args& a)
{
    report_page("ls_Log_Rpt_11", a);
    // Entries are dropped after the page is filled, so this page can hold fewer than log_report
    // put in, and last is recomputed from what remains.
    a.entries.entries.drop_if(shared_action);
    a.last = std::uint32_t(std::int32_t(a.entries.entries.size()) - 1);
}

void ls_Cleanup_Log(handle_t h, ls_Cleanup_Log_op::args& a)
{
    run_change(h, "ls_Cleanup_Log", a.status, [&] { cleanup_log(a.cut_off, a.status); });
}

void ls_Log_Rpt10(handle_t, ls_Log_Rpt10_op::args&) { pfm::signal(ls_obsolete_operation); }

}  // namespace tally
