/*
 * Serves license requests and releases. Every request form goes through serve_request, which
 * supplies what the form lacks (type, client UUID, clock, wait position), builds a license_request
 * and calls request_license under run_manager. It then writes the reply in the form's own field
 * types. Releases share serve_release. Compound requests and already-granted checks build their
 * own license_request with a fixed type and check interval 0. Check value and date info are
 * written after run_manager whatever the status.
 */
#include "managers/requests.h"

#include <cstring>
#include <type_traits>

#include "grant/grant.h"
#include "managers/run.h"
#include "timeutil/timeutil.h"

namespace tally {

// The wire's annotation is the records'.
static_assert(std::is_same_v<decltype(ls_Request_License_op::args::annotation), annotation_t>);
// The memcpy calls below copy these fields as annotation_t, so the types must match.
static_assert(std::is_same_v<decltype(ls_Already_Granted_op::args::annotation), annotation_t>);
static_assert(std::is_same_v<decltype(ls_Wait_Status_op::args::annotation), annotation_t>);

namespace {

// Every request form is served as ls_Request_License.  The older forms ask for type 0 for the
// nil client UUID and are queued only when they carry wait_pos and it asks to be; the
// release-1.0 forms carry no client clock, so the server's own stands in for it.  Replies
// carry what the form has room for: the check value as a double or as its 8 bytes, the
// annotation whole or its first 8 bytes.
template <class Form>
void serve_request(Form& a)
{
    // Defaults kept when a form lacks the field.
    std::uint32_t type = lic_concurrent;
    uuid_t client_uuid = uuid::nil;
    double client_time = 0;
    std::uint32_t wait_pos = 0;
    if constexpr (requires { a.type; }) type = a.type;
    if constexpr (requires { a.client_uuid; }) client_uuid = a.client_uuid;
    if constexpr (requires { a.client_time; })
        client_time = a.client_time;
    else
        client_time = tly_time_stamp();
    if constexpr (requires { a.wait_pos; }) wait_pos = a.wait_pos;

    const license_request rq{
        type,        a.vendor,       a.product,      form_version(a.version), a.nlics,
        a.user_name, a.client_info2, a.client_info1, a.check_interval,        a.client_text,
        client_uuid, client_time};
    // Zeroed so that anything request_license leaves unwritten goes out as zero.
    double id = 0;
    annotation_t annotation{};
    run_manager("ls_Request_License", a.status, [&] {
        request_license(rq, {id, wait_pos, annotation}, a.status);
    });

    a.id = id_to_wire(id);
    // Forms with a double field get the check value itself; the others get it through id_to_wire.
    if constexpr (std::is_same_v<decltype(a.check_value), double>)
        a.check_value = reply_check_value();
    else
        a.check_value = id_to_wire(reply_check_value());
    a.date_info = reply_date_info();
    if constexpr (requires { a.wait_pos; }) a.wait_pos = wait_pos;
    if constexpr (requires { a.annotation; })
        std::memcpy(a.annotation, annotation, sizeof a.annotation);
}

template <class Args>
void serve_release(Args& a)
{
    const version_text v = form_version(a.version);
    run_manager("ls_Release", a.status, [&] {
        release_license(a.vendor, a.product, v.data(), a.client_time, id_from_wire(a.trans_id),
                        a.status);
    });
    // The reply's client_time carries the check value, not the caller's clock.
    a.client_time = reply_check_value();
}

}  // namespace

void ls_Request_License(handle_t, ls_Request_License_op::args& a) { serve_request(a); }

void ls_Request_Compound(handle_t, ls_Request_Compound_op::args& a)
{
    // A compound request is always use-once with check interval 0, whatever the caller sent.
    const license_request rq{lic_use_once,
                             a.vendor,
                             a.product,
                             form_version(a.version),
                             a.nlics,
                             a.user_name,
                             a.client_info2,
                             a.client_info1,
                             0,
                             a.client_text,
                             a.client_uuid,
                             a.client_time};
    annotation_t annotation{};
    // Cleared so that the caller's value is not what request_compound starts from.
    a.position = 0;
    run_manager("ls_Request_Compound", a.status,
                [&] { request_compound(rq, a.position, annotation, a.status); });
    a.check_value = reply_check_value();
    a.date_info = reply_date_info();
    std::memcpy(a.annotation, annotation, sizeof a.annotation);
}

void ls_Request_License_11(handle_t, ls_Request_License_11_op::args& a)
{
    trace_remote_entering("ls_Request_License_11");
    serve_request(a);
}

void ls_Request_And_Wait_11(handle_t, ls_Request_And_Wait_11_op::args& a)
{
    trace_remote_entering("ls_Request_And_Wait_11");
    serve_request(a);
}

void ls_Request(handle_t, ls_Request_op::args& a)
{
    trace_remote_entering("ls_Request");
    // Traces its own name and the release-1.1 request's, then is served like every other form.
    trace_remote_entering("ls_Request_License_11");
    serve_request(a);
}

void ls_Req_And_Wait(handle_t, ls_Req_And_Wait_op::args& a)
{
    trace_remote_entering("ls_Req_And_Wait");
    // Traces its own name and the release-1.1 request-and-wait's before the common path.
    trace_remote_entering("ls_Request_And_Wait_11");
    serve_request(a);
}

void ls_Release(handle_t, ls_Release_op::args& a) { serve_release(a); }

void ls_Release10(handle_t, ls_Release10_op::args& a)
{
    trace_remote_entering("ls_Release10");
    serve_release(a);
}

void ls_Already_Granted(handle_t, ls_Already_Granted_op::args& a)
{
    double trans_id = 0.0;
    // Cleared so the annotation goes out zeroed unless already_granted writes it.
    std::memset(a.annotation, 0, sizeof a.annotation);
    // Uses version_key rather than form_version, type concurrent and check interval 0.
    const license_request rq{lic_concurrent,         a.vendor,       a.product,
                             version_key(a.version), a.nlics,        a.user_name,
                             a.client_info2,         a.client_info1, 0,
                             a.client_text,          a.client_uuid,  a.client_time};
    bool joined = false;
    run_manager("ls_License_Already_Granted", a.status,
                [&] { joined = already_granted(rq, trans_id, a.annotation, a.status); });
    a.trans_id = id_to_wire(trans_id);
    a.check_value = reply_check_value();
    a.date_info = reply_date_info();
    // True only when joined and the status is ok; a join reported alongside a failed status
    // replies false.
    a.result = joined && a.status == status_ok;
}

}  // namespace tally
