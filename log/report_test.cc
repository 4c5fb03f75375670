// The log report: which records a selection takes, and paging through the log by cursor.
#include "log/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/settings.h"
#include "log/log.h"

namespace tally {
namespace {

// Fills only the four license fields the selection looks at; every other field keeps its default.
license_fields lic(const char* vendor, const char* product, const char* user, time_stamp_t t)
{
    license_fields l;
    l.vendor_name = vendor;
    l.prod_name = product;
    l.user_name = user;
    l.time_stamp = t;
    return l;
}

// Builds a record from just a kind and a body, with the middle member left at its default, since
// only the kind and body reach the selection.
log_record record(std::uint16_t kind, log_body body) { return {kind, {}, std::move(body)}; }

// Works for any body with a lic member, which here means error, action and license time-out
// bodies.
template <class Body>
log_record license_record(std::uint16_t kind, const license_fields& l)
{
    Body b;
    b.lic = l;
    return record(kind, b);
}

// Returns a filter that is on; with an empty list it refuses every record whose field applies, as
// the nobody selection below shows.
log_name_filter only(std::vector<std::string> names) { return {true, std::move(names)}; }

TEST(LogSelection, ClassesWindowAndNameFiltersByKind)
{
    const log_record grant =
        license_record<action_body>(log_kind_action, lic("Acme", "Widget", "ann", 100));
    const log_record denial =
        license_record<error_body>(log_kind_error, lic("Acme", "Gadget", "bob", 200));
    const log_record start = record(log_kind_svr_start, stamp_body{150});
    const log_record message = record(log_kind_message, message_body{160, "Acme", "hello"});
    const log_record fatal = record(log_kind_fatal, fatal_body{170, "out of memory"});
    const log_record added = record(log_kind_vendor_added, vendor_body{180, "Acme"});
    product_body product;
    product.time_stamp = 190;
    product.vendor_name = "Acme";
    product.prod_name = "Widget";
    const log_record changed = record(log_kind_product_changed, product);
    product_renamed_body renamed;
    renamed.time_stamp =
        100;  // before vendors were named reliably: the vendor filter is not applied
    renamed.vendor_name = "Other";
    renamed.new_name = "Widget";
    const log_record old_rename = record(log_kind_product_renamed, renamed);
    renamed.time_stamp = 600000000;  // names its vendor
    const log_record new_rename = record(log_kind_product_renamed, renamed);
    // Kind 99 decodes to monostate, so the window is not checked and every name is absent: a
    // window still takes it, but any name filter that is on refuses it.
    const log_record unknown = record(99, std::monostate{});

    const std::vector<const log_record*> all = {&grant,      &denial, &start,   &message,
                                                &fatal,      &added,  &changed, &old_rename,
                                                &new_rename, &unknown};
    // Each record is also held against the selection in its stored form, as the report reads
    // it: both must take the same records.
    const auto taken = [&](const log_selection& s) {
        std::string out;
        for (const log_record* r : all) {
            const bool decoded = log_selected(s, *r);
            // Encodes the record and drops its first log_prefix_size bytes, so the view holds only
            // the body at the offsets the stored-form keys_of reads.
            const std::vector<std::uint8_t> stored = log_record_bytes(r->kind, r->fields);
            const log_view body(stored.data() + log_prefix_size, stored.size() - log_prefix_size);
            EXPECT_EQ(log_selected(s, r->kind, body), decoded) << "kind " << r->kind;
            // Adds one character per record in the order of all, so each expected string reads
            // from grant to unknown.
            out += decoded ? "1" : "0";
        }
        return out;
    };
    log_selection every;
    every.all = true;
    log_selection actions;
    actions.actions = true;
    log_selection window = every;
    window.from = 150;
    window.to = 180;
    log_selection by_vendor = every;
    by_vendor.vendors = only({"Acme"});
    log_selection by_product = every;
    by_product.products = only({"Widget"});
    log_selection by_user = every;
    by_user.users = only({"ann", "bob"});
    log_selection nobody = every;
    nobody.users = only({});

    EXPECT_EQ(taken(every), "1111111111");
    EXPECT_EQ(taken(actions), "1000000000");
    // Both ends of the window count: start (150) and added (180) are taken, grant (100) and
    // changed (190) are not, and unknown passes with no window check.
    EXPECT_EQ(taken(window), "0011110001");
    // old_rename, stamped 100, is before renames name their vendor, so the vendor filter is passed
    // over. new_rename names Other and is refused, and fatal has no vendor at all.
    EXPECT_EQ(taken(by_vendor), "1111011100");
    // denial names Gadget, and the message, fatal and vendor records have no product, so all are
    // refused; both renames are taken on their new name, Widget.
    EXPECT_EQ(taken(by_product), "1010001110");
    // A user filter still takes start and stop records, never messages or changes.
    EXPECT_EQ(taken(by_user), "1110000000");
    // An empty list that is on still takes the start record, because a stamp body passes over
    // every name filter.
    EXPECT_EQ(taken(nobody), "0010000000");
}

class LogReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "log_report_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        settings().log_name = dir_ + "/log_file";
        log::reset();
        clock::freeze({1000, 0});
        status_t st;
        init_log(st);  // the mark and a start record
        ASSERT_EQ(st, status_ok);
    }
    void TearDown() override
    {
        log::reset();
        clock::reset();
        std::filesystem::remove_all(dir_);
    }

    // Every page from the start: the number of records of each.
    std::vector<std::size_t> pages(const log_selection& s)
    {
        std::vector<std::size_t> sizes;
        std::uint32_t cursor = 0;
        // Collects one page size per call and feeds each call the cursor the previous one
        // returned.
        do {
            log_page page;
            status_t st;
            log_report(log_descriptor(), s, cursor, page, st);
            EXPECT_EQ(st, status_ok);
            sizes.push_back(page.size());
        } while (cursor != 0 && sizes.size() < 100);
        return sizes;
    }

    std::string dir_;
};

TEST_F(LogReport, PagesOfFiftyUntilTheCursorComesBackZero)
{
    log_selection messages;
    messages.messages = true;
    EXPECT_EQ(pages(messages), std::vector<std::size_t>{0});  // only the start record
    // Messages of the longest text a report carries, and longer ones, which it cuts.
    for (int i = 0; i < 120; ++i) log_msg("Acme", std::string(250 + i, 'x').c_str());
    // 120 messages at 50 a page give 50, 50 and 20; the start record is read each time but never
    // taken.
    EXPECT_EQ(pages(messages), (std::vector<std::size_t>{50, 50, 20}));
}

TEST_F(LogReport, ACleanupLeavesOnlyTheRecordsAfterTheCutOff)
{
    // Moving the clock on one second stamps the message 1001, after the cut-off of 1000, so it
    // survives while the start record at 1000 is dropped.
    clock::advance(1);
    log_msg("Acme", "kept");
    status_t st;
    cleanup_log(1000, st);  // drops the start record, stamped at the cut-off
    ASSERT_EQ(st, status_ok);
    log_selection every;
    every.all = true;
    log_page page;
    std::uint32_t cursor = 0;
    log_report(log_descriptor(), every, cursor, page, st);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page.kind(0), log_kind_message);
    // A single record fits in the first page, so that call reaches the end of the file and the
    // cursor comes back 0.
    EXPECT_EQ(cursor, 0u);
}

TEST_F(LogReport, ADamagedRecordEndsThePageAndKeepsTheCursorThere)
{
    log_msg("Acme", "one");
    const int fd = log_descriptor();
    // The damaged bytes are written at the old end, which becomes the damaged record's offset.
    const off_t end = lseek(fd, 0, SEEK_END);
    const std::uint8_t bad[] = {0, 6, 0x80, 0};  // a length that is not positive
    ASSERT_EQ(pwrite(fd, bad, sizeof bad, end), ssize_t(sizeof bad));
    log_selection every;
    every.all = true;
    std::uint32_t cursor = 0;
    log_page page;
    status_t st;
    log_report(fd, every, cursor, page, st);
    EXPECT_EQ(st, ls_log_invalid);
    // The start record and the message lie before the damaged bytes, so both are taken before the
    // read fails.
    EXPECT_EQ(page.size(), 2u);
    // The cursor is left at the damaged record's offset rather than 0, so the next call would
    // start by reading it again.
    EXPECT_EQ(cursor, std::uint32_t(end));
}

}  // namespace
}  // namespace tally
