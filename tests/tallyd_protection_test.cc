// Who may administer the real tallyd: a caller on another host, played by a second network
// namespace joined to the sandbox's by a veth pair (the server at 10.77.0.1, the caller at
// 10.77.0.2), may always ask, but changes nothing until admin_hosts lists it, by address or
// by a name of the server's /etc/hosts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/harness/tallyd.h"

namespace tally::testing {
namespace {

// The log's message records of the refused changes.
constexpr char refusal[] = "client isn't authenticated: ls_add_vendor from 10.77.0.2";
constexpr char cleanup_refusal[] = "client isn't authenticated: ls_Cleanup_Log from 10.77.0.2";

class TallydProtection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
        tallyd_ = start_tallyd(*box_);
        ASSERT_NE(tallyd_.port, 0);

        // The caller's namespace, held by a process of the sandbox that made it.
        peer_ =
            box_->start({"/usr/bin/unshare", "--net", "/bin/sh", "-c", "echo up; exec sleep 600"});
        ASSERT_TRUE(peer_.wait_for_output("up\n")) << peer_.err();
        const std::string pid = std::to_string(peer_.pid());
        const std::string link =
            "ip link add tly0 type veth peer name tly1 netns " + pid +
            " && ip addr add 10.77.0.1/24 dev tly0 && ip link set tly0 up && nsenter -t " + pid +
            " -n sh -c 'ip addr add 10.77.0.2/24 dev tly1 && ip link set tly1 up'";
        std::string out;
        ASSERT_EQ(box_->shell("exec 2>&1; " + link, &out), 0) << out;
    }

    // The probe's calls from the caller's namespace.
    std::string probe()
    {
        process p =
            box_->start({"/usr/bin/nsenter", "-t", std::to_string(peer_.pid()), "-n",
                         ADMIN_PROBE_PATH, "10.77.0.1:" + std::to_string(tallyd_.port), "guarded"});
        p.wait(std::chrono::seconds(60));
        EXPECT_EQ(p.err(), "");
        return p.out();
    }

    // How many times the text stands in the server's log.
    int in_log(const std::string& text)
    {
        std::string out;
        box_->shell("grep -c -a -F \"" + text + "\" /var/tally/log_file", &out);
        return std::atoi(out.c_str());
    }

    // The same calls before and after admin_hosts lists the caller: the queries are answered
    // both times, the change is refused and logged once, then made.
    void refused_until_listed(const std::string& etc_hosts_line, const std::string& admin_hosts)
    {
        const std::string found = "cmds 8 00000000 Marwick-Dunmore Tally Test\n";
        const std::string listed = "cmds 4 00000000 count 1 remaining 0 records 10";
        const std::string first = " Marwick-Dunmore Tally Test/32/0\n";
        EXPECT_EQ(probe(), found + listed + first + "cmds 1 1c010018\n" + "log20 1 1c010018\n" +
                               listed + first);
        EXPECT_EQ(in_log(refusal), 1);
        EXPECT_EQ(in_log(cleanup_refusal), 1);

        box_->shell("printf '" + etc_hosts_line + "' >>/etc/hosts; printf '" + admin_hosts +
                    "' >/var/tally/admin_hosts");
        EXPECT_EQ(probe(), found + listed + first + "cmds 1 00000000\n" + "log20 1 00000000\n" +
                               "cmds 4 00000000 count 2 remaining 0 records 10"
                               " Marwick-Dunmore Tally Test/32/0 Probe One/32/0\n");
        EXPECT_EQ(in_log(refusal), 1);
        EXPECT_EQ(in_log(cleanup_refusal), 1) << "the cleanup kept every record";
    }

    std::unique_ptr<sandbox> box_;
    served_tallyd tallyd_;
    process peer_;
};

TEST_F(TallydProtection, AForeignCallerChangesNothingUntilListedByAddress)
{
    refused_until_listed("", "# the workstation\n10.77.0.2\n");
}

// A line that does not resolve is reported and passed over.
TEST_F(TallydProtection, AForeignCallerChangesNothingUntilListedByName)
{
    refused_until_listed("10.77.0.2 admin-ws\n",
                         "no-such-host.invalid\nadmin-ws  # the workstation\n");
    tallyd_.daemon.signal(SIGTERM);
    tallyd_.daemon.wait();
    EXPECT_NE(tallyd_.daemon.err().find(
                  "?(tallyd) admin_hosts: line 1: cannot resolve no-such-host.invalid"),
              std::string::npos)
        << tallyd_.daemon.err();
}

}  // namespace
}  // namespace tally::testing
