// The report page's wire form: the text fields of its entries, which go out at their fixed
// widths, come back as they were sent, cut at the width and at the first NUL.
#include <gtest/gtest.h>

#include <string>

#include "idl/ls_log.h"
#include "rpc/marshal.h"

namespace tally {
namespace {

template <class Entries>
Entries round_trip(const Entries& sent)
{
    rpc_pkt_t packet;
    rpc_writer w(packet);
    rpc_wire<Entries>::put(w, sent);
    rpc_reader r(packet.body.data(), w.length(), w.drep());
    Entries got;
    rpc_wire<Entries>::get(r, got);
    EXPECT_EQ(r.remaining(), 0u);
    return got;
}

TEST(LogReportForm, TextFieldsKeepTheirWidthInBothForms)
{
    const std::string full(log_name_width, 'f');
    const struct {
        std::string sent, received;
    } cases[] = {
        {"", ""},
        {"ann", "ann"},
        {full, full},                   // the whole field, with no terminator on the wire
        {full + "tail", full},          // cut at the width
        {std::string("a\0b", 3), "a"},  // what a reader sees ends at the first NUL
    };
    for (const auto& c : cases) {
        action_body action;
        action.lic.vendor_name = c.sent;
        action.lic.user_name = c.sent;
        action.lic.version = c.sent;
        action.client_text = c.sent;
        error_body error;
        error.lic.prod_name = c.sent;
        ls_log_page_entries page;
        page.entries = {{log_kind_action, action}, {log_kind_error, error}};
        ls_log_page_entries_11 old_page;
        old_page.entries = page.entries;

        const std::string version = c.received.substr(0, log_version_width);
        for (const auto& got : {round_trip(page).entries, round_trip(old_page).entries}) {
            ASSERT_EQ(got.size(), 2u);
            const auto& a = std::get<action_body>(got[0].body);
            EXPECT_EQ(a.lic.vendor_name, c.received);
            EXPECT_EQ(a.lic.user_name, c.received);
            EXPECT_EQ(a.lic.version, version);
            EXPECT_EQ(a.client_text, c.received);
            EXPECT_EQ(std::get<error_body>(got[1].body).lic.prod_name, c.received);
        }
    }
}

}  // namespace
}  // namespace tally
