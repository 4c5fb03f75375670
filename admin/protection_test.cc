// Who may administer the server: this host's own addresses and the hosts of admin_hosts, the
// file read with the care of any untrusted input and read again only when it changed.
#include "admin/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "rpc/handle.h"
#include "tests/fixtures/grant_fixture.h"

namespace tally::testing {
namespace {

// Loopback addresses that no interface carries: the kernel answers them, but they are not
// this host's own in the sense of the rule, so they play foreign callers.
constexpr std::uint32_t foreign_net = 0x7F4D0000;  // 127.77.0.0
constexpr std::uint32_t loopback = 0x7F000001;

class Protection : public GrantTest {
public:
    void SetUp() override
    {
        GrantTest::SetUp();
        protection::reset();
        hosts_ = path("admin_hosts");
        set_admin_hosts_name(hosts_);
    }
    void TearDown() override
    {
        protection::reset();
        GrantTest::TearDown();
    }

    void write_hosts(const std::string& text) const
    {
        std::ofstream(hosts_, std::ios::binary | std::ios::trunc) << text;
    }
    void set_mtime(std::int64_t sec, long nsec) const
    {
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, hosts_.c_str(), times, 0), 0);
    }

    static bool allowed(std::uint32_t ip, std::uint16_t port = 5000)
    {
        return admin_address_allowed(socket_inet_addr(ip, port), socket_addr_size);
    }
    // The decision for each of the hosts 127.77.0.1 to .6, as a string of + and -.
    static std::string foreign_hosts()
    {
        std::string s;
        for (std::uint32_t i = 1; i <= 6; ++i) s += allowed(foreign_net + i) ? '+' : '-';
        return s;
    }

    std::string hosts_;
};

TEST_F(Protection, ListedAddressesAndNamesAreKeptAndEachBadLineReportedOncePerRead)
{
    write_hosts(
        "# the administrators' workstations\n"
        "\n"
        "   127.77.0.1   # the console\n"
        "\t2001:db8::5\n"
        "::ffff:127.77.0.2\n"
        "localhost\n"
        "127.77.0.3 127.77.0.4\n"
        "10.0.0.300\n"
        "-rf\n" +
        std::string(600, 'x') + "\n" +
        "127.77.0.6\r\n"
        "127.77.0.4" +
        std::string(1, '\0') +  // what C text functions would stop at
        "junk\n"
        "127.77.0.5");  // the last line without its newline
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(foreign_hosts(), "++--++");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "?(tallyd) admin_hosts: line 7: more than one host on a line\n"
              "?(tallyd) admin_hosts: line 8: not a host name or address\n"
              "?(tallyd) admin_hosts: line 9: not a host name or address\n"
              "?(tallyd) admin_hosts: line 10: longer than 512 characters\n"
              "?(tallyd) admin_hosts: line 12: not a host name or address\n");

    // The same file again: the same answers, nothing reported twice.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(foreign_hosts(), "++--++");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Protection, WithoutAFileOnlyThisHostsOwnAddressesAreAllowed)
{
    EXPECT_TRUE(allowed(loopback));
    EXPECT_TRUE(allowed(loopback, 1));    // addresses count, never ports
    EXPECT_FALSE(allowed(loopback + 1));  // 127.0.0.2 is no interface's address
    EXPECT_EQ(foreign_hosts(), "------");
    socket_addr_t other_family = socket_inet_addr(loopback, 5000);
    other_family.family = socket_family_ipx;
    EXPECT_FALSE(admin_address_allowed(other_family, socket_addr_size));
    EXPECT_FALSE(admin_address_allowed(socket_inet_addr(loopback, 5000), socket_addr_size - 1));
}

// Each step changes the file (or not) and names the hosts allowed afterwards.
TEST_F(Protection, TheFileIsReadAgainWhenItsTimeSizeOrIdentityChanges)
{
    constexpr std::int64_t t = 1'700'000'000;
    struct step {
        const char* what;
        const char* text;  // null: the file is removed
        long nsec;
        const char* hosts;
    } steps[] = {
        {"first read", "127.77.0.1\n", 0, "+-----"},
        {"same size, time put back: not read", "127.77.0.2\n", 0, "+-----"},
        {"a nanosecond later", "127.77.0.2\n", 1, "-+----"},
        {"same time, larger", "127.77.0.3\n# more\n", 1, "--+---"},
        {"removed", nullptr, 0, "------"},
        {"back again", "127.77.0.4\n", 1, "---+--"},
    };
    for (const step& s : steps) {
        if (s.text) {
            write_hosts(s.text);
            set_mtime(t, s.nsec);
        } else {
            unlink(hosts_.c_str());
        }
        EXPECT_EQ(foreign_hosts(), s.hosts) << s.what;
    }

    // Replaced by another file of the same size and time.
    const std::string other = path("admin_hosts.new");
    std::ofstream(other) << "127.77.0.5\n";
    const timespec times[2] = {{t, 1}, {t, 1}};
    utimensat(AT_FDCWD, other.c_str(), times, 0);
    ASSERT_EQ(rename(other.c_str(), hosts_.c_str()), 0);
    EXPECT_EQ(foreign_hosts(), "----+-");
}

TEST_F(Protection, AFileThatIsNoRegularFileOrTooLargeAllowsNoListedHost)
{
    const std::string listed = path("listed");
    std::ofstream(listed) << "127.77.0.1\n";
    struct unusable {
        const char* what;
        std::function<void()> make;
        const char* report;
    } cases[] = {
        {"link", [&] { ASSERT_EQ(symlink(listed.c_str(), hosts_.c_str()), 0); },
         "is not a regular file"},
        {"directory", [&] { ASSERT_EQ(mkdir(hosts_.c_str(), 0755), 0); }, "is not a regular file"},
        {"too large", [&] { write_hosts("127.77.0.1\n" + std::string(64 * 1024, '#')); },
         "is larger than 65536 bytes"},
    };
    for (const unusable& c : cases) {
        std::filesystem::remove_all(hosts_);
        c.make();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(foreign_hosts(), "------") << c.what;
        EXPECT_TRUE(allowed(loopback)) << c.what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.report), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what << ": reported once: " << err;
    }
}

TEST_F(Protection, TheServerItselfIsAllowedAndARefusalIsLogged)
{
    status_t st = 1;
    EXPECT_TRUE(admin_caller_allowed(nullptr, "ls_add_vendor", st));
    EXPECT_EQ(st, status_ok);
    EXPECT_TRUE(log_bodies<message_body>().empty());

    // A handle that carries no call being served names no caller: refused.
    handle_t h = rpc::alloc_handle(uuid::nil, socket_family_ip, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_FALSE(admin_caller_allowed(h, "ls_delete_vendor", st));
    EXPECT_EQ(st, rpc_not_authenticated);
    rpc::free_handle(h, st);
    const auto messages = log_bodies<message_body>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].vendor_name, " ");
    EXPECT_EQ(messages[0].text,
              "client isn't authenticated: ls_delete_vendor from an unknown address");
}

}  // namespace
}  // namespace tally::testing
