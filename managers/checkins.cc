/*
 * Serves the check, current-users, message-log, server-information and clean operations of the
 * license interfaces. Most operations share a template between the current form and its
 * release-1.0 form, which first traces its entry. Each runs its grant/checkin call inside
 * run_manager under the operation's name and status field. Where a version is passed, it is first
 * converted to a version_text whose data() the call reads.
 */
#include "managers/checkins.h"

#include <algorithm>
#include <cstring>

#include "base/record_codec.h"
#include "base/settings.h"
#include "grant/checkin.h"
#include "managers/run.h"

namespace tally {

namespace {

template <class Args>
void serve_check(Args& a)
{
    const version_text v = form_version(a.version);
    run_manager("ls_Check", a.status, [&] {
        check_in(a.vendor, a.product, v.data(), a.client_time, id_from_wire(a.trans_id),
                 a.new_interval, a.status);
    });
    // Set after run_manager returns, so the reply carries reply_check_value() whether or not
    // check_in succeeded.
    a.client_time = reply_check_value();
}

// first_index: the index the caller's array starts at (the release-1.0 form counts from 1).
template <class Args>
void serve_cur_users(Args& a, std::int32_t first_index)
{
    const version_text v = form_version(a.version);
    // The caller's index made zero-based, computed in 64 bits so the subtraction cannot overflow
    // before the narrowing; a release-1.0 last of 3 becomes 2, and a zero-based last of 5 on
    // return goes back as 6.
    std::int32_t last = std::int32_t(std::int64_t(a.last) - first_index);
    // Zeroed before the call, so the caller's own value is never sent back.
    a.total = 0;
    run_manager("ls_Get_Cur_Users", a.status, [&] {
        list_cur_users(a.vendor, a.product, v.data(), a.users.elems, a.max_index, last, a.cursor,
                       a.total, a.status);
    });
    a.last = std::int32_t(std::int64_t(last) + first_index);
    // The reply declares room for what it carries, whatever the caller's array declared.
    a.users.max = std::uint16_t(std::max<std::size_t>(a.users.max, a.users.elems.size()));
}

template <class Args>
void serve_log_msg(Args& a)
{
    run_manager("ls_Log_Msg", a.status, [&] { log_client_message(a.vendor, a.message, a.status); });
}

}  // namespace

void ls_Check(handle_t, ls_Check_op::args& a) { serve_check(a); }

void ls_Check10(handle_t, ls_Check10_op::args& a)
{
    trace_remote_entering("ls_Check10");
    serve_check(a);
}

void ls_stale_lic_chk(handle_t, ls_stale_lic_chk_op::args& a)
{
    // The version goes through ls10_version, not form_version as in the other operations here.
    const version_text v = ls10_version(a.version);
    run_manager("ls_stale_lic_chk", a.status,
                [&] { explicit_reclaim(a.vendor, a.product, v.data(), a.status); });
}

void ls_Get_Cur_Users(handle_t, ls_Get_Cur_Users_op::args& a) { serve_cur_users(a, 0); }

void ls_Get_Cur_Users10(handle_t, ls_Get_Cur_Users10_op::args& a)
{
    trace_remote_entering("ls_Get_Cur_Users10");
    serve_cur_users(a, 1);
}

void ls_Log_Msg(handle_t, ls_Log_Msg_op::args& a) { serve_log_msg(a); }

void ls_Log_Msg10(handle_t, ls_Log_Msg10_op::args& a)
{
    trace_remote_entering("ls_Log_Msg10");
    serve_log_msg(a);
}

void ls_Get_Svr_Info(handle_t, ls_Get_Svr_Info_op::args& a)
{
    // Cleared before the manager runs, so any field it does not reach goes back empty rather than
    // holding what the caller sent.
    std::memset(a.host_name, 0, sizeof a.host_name);
    std::memset(a.os_name, 0, sizeof a.os_name);
    std::memset(a.version_text, 0, sizeof a.version_text);
    run_manager("ls_Get_Svr_Info", a.status, [&] {
        set_text(a.host_name, server_host_name().c_str());
        set_text(a.os_name, svr_os_name);
        set_text(a.version_text, tally_version);
    });
}

// Only traces its entry; its arguments are left as they came.
void ls_Clean(handle_t, ls_Clean_op::args&) { trace_remote_entering("ls_Clean"); }

}  // namespace tally
