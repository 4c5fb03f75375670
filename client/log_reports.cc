// The server's log: reports, messages written to it, and its cleanup.
#include "client/binding.h"

using namespace tally;
using namespace tally::client_detail;

// --- the log ---------------------------------------------------------------------------------

namespace {

// Fills in the wire form of a name filter: its on flag, the names, and the index of the last name,
// which is 0 when the filter is off.
void put_names(const log_name_filter& filter, std::uint32_t& on, ls_log_names& list,
               std::uint32_t& last)
{
    on = filter.on;
    list.names = filter.names;
    // Three names, for example, give a last index of 2.
    last = filter.on ? std::uint32_t(filter.names.size() - 1) : 0;
}

void put_selection(const log_selection& s, ls_Log_Rpt_op::args& a)
{
    a.all = s.all;
    a.actions = s.actions;
    a.errors = s.errors;
    a.start_stop = s.start_stop;
    a.messages = s.messages;
    a.fatal = s.fatal;
    a.changes = s.changes;
    a.from = s.from;
    a.to = s.to;
    put_names(s.vendors, a.vendor_filter, a.vendors, a.vendor_last);
    put_names(s.products, a.product_filter, a.products, a.product_last);
    put_names(s.users, a.user_filter, a.users, a.user_last);
}

}  // namespace

// Returns one page per call: the caller passes in the cursor the previous call returned and gets
// back the cursor for the next one. A cursor of zero marks the end.
tally_status tally_log_report(tally_server* server, const tally_log_query* query, uint32_t* cursor,
                              tally_log_entry* entries, size_t capacity, size_t* count)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        if (!query || !cursor || !entries || capacity < TALLY_LOG_PAGE || !count)
            return tlib_bad_parameter;
        *count = 0;
        log_selection selection;
        if (const status_t st = client_detail::log_selection_of(*query, selection); st != status_ok)
            return st;
        ls_Log_Rpt_op::args a;
        put_selection(selection, a);
        a.cursor = *cursor;
        remote<ls_Log_Rpt_op, ls_log20_v1>(*server, a);
        // A server failure is returned as it is, and the caller's cursor is left unchanged.
        if (a.status != status_ok) return a.status;
        // A page that read nothing and is not at the end would be asked for again for ever.
        if (a.entries.entries.empty() && a.cursor != 0 && a.cursor == *cursor)
            return rpc_proto_error;
        const log_page& page = a.entries.entries;
        for (std::size_t i = 0; i < page.size(); ++i) {
            // The server selects by class, so records of kinds the query did not ask for are
            // dropped here; a page can then yield fewer entries than it holds, or none, while the
            // cursor still advances.
            if (!client_detail::log_kind_wanted(*query, page.kind(i))) continue;
            client_detail::take_log_entry(page.kind(i), page.body(i), entries[(*count)++]);
        }
        *cursor = a.cursor;
        return status_ok;
    });
}

tally_status tally_log_message(tally_server* server, const tally_uuid* vendor, const char* text)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_Log_Msg_op::args a;
        // A text that put_text does not accept is a bad parameter, and nothing is sent.
        if (!vendor || !text || !put_text(a.message, text)) return tlib_bad_parameter;
        a.vendor = to_uuid(*vendor);
        remote<ls_Log_Msg_op>(*server, a);
        return a.status;
    });
}

tally_status tally_log_cleanup(tally_server* server, uint32_t cut_off)
{
    return guarded([&]() -> status_t {
        if (!server) return tlib_not_bound;
        ls_Cleanup_Log_op::args a;
        // The cut-off is sent to the server unchanged.
        a.cut_off = cut_off;
        remote<ls_Cleanup_Log_op, ls_log20_v1>(*server, a);
        return a.status;
    });
}
