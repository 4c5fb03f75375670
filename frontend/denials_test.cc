/*
 * Builds log records that differ only in kind, time, user and either status or action, runs each
 * case's list through a denial_finder the way a log reader would, and compares the times of the
 * reported denials with the expected list. Each case carries a short description that EXPECT_EQ
 * prints when it fails, so a failing situation can be found by name.
 */
#include "frontend/denials.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/status.h"

namespace tally::tools {
namespace {

// Every record shares vendor, product 1, version "1.0" and host, and the {} initialiser leaves
// display zeroed, so two records count as the same requester exactly when their user names match.
tally_log_entry record(std::uint16_t kind, std::uint32_t time, const char* user)
{
    tally_log_entry e{};
    e.kind = kind;
    e.time = time;
    std::strcpy(e.vendor, "Acme");
    e.product = 1;
    std::strcpy(e.version, "1.0");
    std::strcpy(e.user_name, user);
    std::strcpy(e.host_name, "host");
    return e;
}

tally_log_entry error(std::uint32_t status, std::uint32_t time = 100, const char* user = "ann")
{
    tally_log_entry e = record(TALLY_LOG_ERROR, time, user);
    e.status = status;
    return e;
}

tally_log_entry action(std::uint32_t code, std::uint32_t time = 100, const char* user = "ann")
{
    tally_log_entry e = record(TALLY_LOG_ACTION, time, user);
    e.action = code;
    return e;
}

// The times of the denials found in the records, at the log's end.
std::vector<std::uint32_t> denials(const std::vector<tally_log_entry>& log)
{
    // take is called on every record and finish once after the loop, so a refusal in the last
    // record is still reported; denials come out in the order they are settled, which is the log's
    // order.
    denial_finder finder;
    std::vector<std::uint32_t> found;
    for (const tally_log_entry& e : log)
        if (const auto d = finder.take(e)) found.push_back(d->time);
    if (const auto d = finder.finish()) found.push_back(d->time);
    return found;
}

TEST(Denials, OnlyRequestsRefusedForLicensesAndNotAnsweredCount)
{
    struct case_ {
        const char* what;
        std::vector<tally_log_entry> log;
        std::vector<std::uint32_t> expected;
    };
    // Refusals at 100 then 100 again, then queued: the second refusal is not an answer, so it
    // settles the first as a denial at 100, and the queued record answers the second, giving
    // {100}.
    const case_ cases[] = {
        {"refused at the log's end", {error(ls_no_licenses_available)}, {100}},
        {"refused, then another's grant",
         {error(ls_no_licenses_available), action(TALLY_ACTION_GRANT, 101, "bob")},
         {100}},
        {"refused and queued", {error(ls_no_licenses_available), action(TALLY_ACTION_QUEUED)}, {}},
        {"others waiting, queued", {error(ls_others_waiting), action(TALLY_ACTION_QUEUED)}, {}},
        {"others waiting but at the front: granted",
         {error(ls_others_waiting), action(TALLY_ACTION_GRANT)},
         {}},
        {"refused, then refused and queued within the same second",
         {error(ls_no_licenses_available), error(ls_no_licenses_available),
          action(TALLY_ACTION_QUEUED)},
         {100}},
        {"two refusals of one client",
         {error(ls_no_licenses_available, 100), error(ls_no_licenses_available, 105)},
         {100, 105}},
        {"too few tokens for a use", {error(ls_not_enough_licenses, 102)}, {102}},
        {"still waiting polls, a failed release, a mistyped product",
         {error(ls_still_waiting), error(ls_no_longer_granted, 101), error(ls_no_such_product, 102),
          error(ls_version_not_found, 103)},
         {}},
        {"queued after the refusal of someone else",
         {error(ls_no_licenses_available), action(TALLY_ACTION_QUEUED, 100, "bob")},
         {100}},
    };
    for (const case_& c : cases) EXPECT_EQ(denials(c.log), c.expected) << c.what;
}

}  // namespace
}  // namespace tally::tools
