// The sandbox itself: what its programs see of the machine that runs the tests.
#include "tests/harness/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "base/installation_variables.h"

namespace tally::testing {
namespace {

std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// As in a shell where Tally was set up and serves: every variable of an installed Tally set,
// and a locale of its own.  Programs in a sandbox see none of it, only what the test gives
// them, and none of the machine's site file, Tally files or broker's table.
TEST(Sandbox, ProgramsSeeNothingOfAnInstalledTally)
{
    if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
    for (const char* name : installation_variables) setenv(name, "ip:127.0.0.1", 1);
    const char* const locale = std::getenv("LC_ALL");
    const std::string kept_locale = locale ? locale : "";
    setenv("LC_ALL", "C.UTF-8", 1);

    sandbox box("tally-sbx", false);
    run_options given;
    given.env = {"TALLY_SERVER=127.0.0.1:2400"};
    process p =
        box.start({"/bin/sh", "-c", "env; ls -A /etc/kvr /var/tally /var/tally-broker"}, given);
    EXPECT_EQ(p.wait(), 0) << p.err();

    for (const char* name : installation_variables) unsetenv(name);
    if (locale)
        setenv("LC_ALL", kept_locale.c_str(), 1);
    else
        unsetenv("LC_ALL");

    const std::set<std::string> lines = lines_of(p.out());
    for (const char* name : installation_variables)
        for (const std::string& line : lines) {
            if (line.rfind(std::string(name) + "=", 0) != 0) continue;
            EXPECT_EQ(line, "TALLY_SERVER=127.0.0.1:2400") << "the shell's " << name;
        }
    EXPECT_TRUE(lines.count("TALLY_SERVER=127.0.0.1:2400")) << "what the test gives is given";
    EXPECT_TRUE(lines.count("LC_ALL=C"));
    EXPECT_TRUE(lines.count("/etc/kvr:") && lines.count("/var/tally:") &&
                lines.count("/var/tally-broker:"))
        << p.out();
    const std::string listing = p.out().substr(p.out().find("/etc/kvr:"));
    EXPECT_EQ(listing, "/etc/kvr:\n\n/var/tally:\n\n/var/tally-broker:\n") << "private and empty";
}

}  // namespace
}  // namespace tally::testing
