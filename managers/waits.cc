/*
 * Serves the wait-queue operations of every form through three templates over the form's
 * arguments. form_version turns the version field into a key by its width, and the service runs
 * under run_manager. Afterwards client_time is overwritten with the server's check value, whether
 * or not a fault occurred. The older forms add an entering line of their own first.
 */
#include "managers/waits.h"

#include <cstring>

#include "grant/wait_queue.h"
#include "managers/run.h"

namespace tally {

namespace {

// The annotation travels whole in the current form, as its first 8 bytes in the release-1.1
// form, and not at all in the release-1.0 form.
template <class Args>
void serve_wait_status(Args& a)
{
    annotation_t annotation{};
    const version_text v = form_version(a.version);
    run_manager("ls_Wait_Status", a.status, [&] {
        poll_waiter(a.vendor, a.product, v.data(), a.client_time, a.wait_id, a.pos, annotation,
                    a.status);
    });
    a.client_time = reply_check_value();
    // The requires-expression keeps the copy only for forms that declare an annotation field,
    // copying as many bytes as that field holds.
    if constexpr (requires { a.annotation; })
        std::memcpy(a.annotation, annotation, sizeof a.annotation);
}

template <class Args>
void serve_wait_status_11(Args& a)
{
    trace_remote_entering("ls_Wait_Status_11");
    serve_wait_status(a);
}

template <class Args>
void serve_wait_remove(Args& a)
{
    const version_text v = form_version(a.version);
    run_manager("ls_Wait_Remove", a.status, [&] {
        // wait_id travels as a 64-bit integer that holds the double id's bytes.
        remove_waiter(a.vendor, a.product, v.data(), a.client_time, id_from_wire(a.wait_id),
                      a.status);
    });
    a.client_time = reply_check_value();
}

// No status travels back: a fault leaves the count 0.
template <class Args>
void serve_wait_q_sz(Args& a)
{
    a.count = 0;
    const version_text v = form_version(a.version);
    status_t status;
    run_manager("ls_get_wait_q_sz", status,
                [&] { get_wait_q_sz(a.vendor, a.product, v.data(), a.count); });
    // status is local and run_manager sets it ok before the body, so a non-ok value here can only
    // come from a fault.
    if (status != status_ok) a.count = 0;
}

}  // namespace

void ls_Wait_Status(handle_t, ls_Wait_Status_op::args& a) { serve_wait_status(a); }

void ls_Wait_Status_11(handle_t, ls_Wait_Status_11_op::args& a) { serve_wait_status_11(a); }

void ls_Wait_Stat(handle_t, ls_Wait_Stat_op::args& a)
{
    trace_remote_entering("ls_Wait_Stat");
    // ls_Wait_Stat writes its own entering line and then the 1.1 form's, since it is served as
    // that form.
    serve_wait_status_11(a);
}

void ls_Wait_Remove(handle_t, ls_Wait_Remove_op::args& a) { serve_wait_remove(a); }

void ls_Wait_Remove10(handle_t, ls_Wait_Remove10_op::args& a)
{
    trace_remote_entering("ls_Wait_Remove10");
    serve_wait_remove(a);
}

void ls_get_wait_q_sz(handle_t, ls_get_wait_q_sz_op::args& a) { serve_wait_q_sz(a); }

void ls_get_wait_q_sz10(handle_t, ls_get_wait_q_sz10_op::args& a)
{
    trace_remote_entering("ls_get_wait_q_sz10");
    serve_wait_q_sz(a);
}

}  // namespace tally
