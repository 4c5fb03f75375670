/*
 * Serves the license-total and user-file queries. Totals are counted under run_manager and then
 * added into the wire fields, while the user-file checks run directly with no cleanup handler or
 * fsync.
 */
#include "managers/server_info.h"

#include "admin/server_info.h"
#include "base/settings.h"
#include "managers/run.h"
#include "userfile/userfile.h"

namespace tally {

void ls_get_tly_info(handle_t, ls_get_tly_info_op::args& a)
{
    license_totals totals;
    run_manager("ls_tly_get_info", a.status, [&] { count_licenses(totals, a.status); });
    // The wire carries the built-in total twice and the others' four times.
    a.builtin1 += totals.builtin;
    a.builtin2 += totals.builtin;
    a.total1 += totals.others;
    a.total2 += totals.others;
    a.total3 += totals.others;
    a.total4 += totals.others;
}

void ls_parse_user_file(handle_t, ls_parse_user_file_op::args& a)
{
    trace_remote_entering("ls_parse_user_file");
    a.result = parse_user_file(settings().uf_name, a.message);
}

void ls_parse_user_file_10(handle_t h, ls_parse_user_file_10_op::args& a)
{
    trace_remote_entering("ls_parse_user_file10");
    // The 1.0 form writes its own entering line, then is served by the current form with the same
    // arguments, so two entering lines appear.
    ls_parse_user_file(h, a);
}

}  // namespace tally
