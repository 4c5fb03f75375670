// The report page's wire form: the text fields of its entries, which go out at their fixed
// widths, come back as they were sent, cut at the width and at the first NUL.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "idl/ls_log.h"
#include "log/log_record.h"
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
        const std::pair<std::uint16_t, log_body> sent[] = {{log_kind_action, action},
                                                           {log_kind_error, error}};
        ls_log_page_entries page;
        ls_log_page_entries_11 old_page;
        for (const auto& [kind, body] : sent) {
            const std::vector<std::uint8_t> record = log_record_bytes(kind, body);
            const std::span<const std::uint8_t> stored(record.data() + log_prefix_size,
                                                       record.size() - log_prefix_size);
            page.entries.add(kind, stored);
            old_page.entries.add(kind, stored);
        }

        const std::string version = c.received.substr(0, log_version_width);
        for (const log_page& got : {round_trip(page).entries, round_trip(old_page).entries}) {
            ASSERT_EQ(got.size(), 2u);
            log_body action_got, error_got;
            ASSERT_TRUE(
                decode_log_body(got.kind(0), got.body(0).data(), got.body(0).size(), action_got));
            ASSERT_TRUE(
                decode_log_body(got.kind(1), got.body(1).data(), got.body(1).size(), error_got));
            const auto& a = std::get<action_body>(action_got);
            EXPECT_EQ(a.lic.vendor_name, c.received);
            EXPECT_EQ(a.lic.user_name, c.received);
            EXPECT_EQ(a.lic.version, version);
            EXPECT_EQ(a.client_text, c.received);
            EXPECT_EQ(std::get<error_body>(error_got).lic.prod_name, c.received);
        }
    }
}

// The server puts a page's records on the wire from their stored bytes and the client reads
// them back into that form: every kind comes back byte for byte in the current form, and in
// the forms of release 1.1 with what they do not carry as zero.
TEST(LogReportForm, EveryKindComesBackAsStored)
{
    const license_fields lic{"Acme", 7, "Widget", 1000, "ann", "pid 12", "ws3", "3.0", 2};
    uuid_t client;
    client.time_high = 0x01020304;
    client.time_low = 0x0506;
    client.family = 2;
    client.host[6] = 9;
    product_body product{1010, 4, 1, "Acme", "Widget", "3.0", 7, 5, 900, 2000, 1020};
    vendor_body vendor{1030, "Acme"};
    vendor.unspecified[3] = 1;
    const std::pair<std::uint16_t, log_body> sent[] = {
        {log_kind_error, error_body{lic, ls_no_licenses_available, client}},
        {log_kind_action, action_body{lic, 42.0, "session", 1, client, 3}},
        {log_kind_lic_to, lic_to_body{lic, 43.0, client}},
        {log_kind_svr_start, stamp_body{1040}},
        {log_kind_message, message_body{1050, "Acme", "near its limit"}},
        {log_kind_fatal, fatal_body{1060, "out of memory"}},
        {log_kind_vendor_added, vendor},
        {log_kind_vendor_renamed, vendor_renamed_body{1070, "Acme", "Acne", {}}},
        {log_kind_reserved_11, product},
        {log_kind_product_renamed, product_renamed_body{1080, "Acme", "Widget", "Gadget", 7, {}}},
        {log_kind_product_changed, product},
    };
    ls_log_page_entries page;
    ls_log_page_entries_11 old_page;
    std::vector<std::vector<std::uint8_t>> stored;
    for (const auto& [kind, body] : sent) {
        const std::vector<std::uint8_t> record = log_record_bytes(kind, body);
        stored.emplace_back(record.begin() + log_prefix_size, record.end());
        page.entries.add(kind, stored.back());
        old_page.entries.add(kind, stored.back());
    }
    page.entries.add(99, std::vector<std::uint8_t>(8, 1));  // a kind this server does not know
    const log_page got = round_trip(page).entries, old = round_trip(old_page).entries;
    ASSERT_EQ(got.size(), std::size(sent) + 1);
    ASSERT_EQ(old.size(), std::size(sent));
    const auto bytes = [](const log_view& v) {
        return std::vector<std::uint8_t>(v.data(), v.data() + v.size());
    };
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE(sent[i].first);
        EXPECT_EQ(got.kind(i), sent[i].first);
        EXPECT_EQ(bytes(got.body(i)), stored[i]);
        log_body as_old;
        ASSERT_TRUE(decode_log_body(old.kind(i), old.body(i).data(), old.body(i).size(), as_old));
        log_body expected = sent[i].second;
        if (auto* e = std::get_if<error_body>(&expected)) e->client = {};
        if (auto* a = std::get_if<action_body>(&expected))
            a->client = uuid_t{client.time_high}, a->reserved = 0;
        if (auto* t = std::get_if<lic_to_body>(&expected)) t->client = {};
        EXPECT_EQ(as_old, expected);
    }
    EXPECT_EQ(got.kind(std::size(sent)), 99);
    EXPECT_EQ(got.body(std::size(sent)).size(), 0u);
}

}  // namespace
}  // namespace tally
