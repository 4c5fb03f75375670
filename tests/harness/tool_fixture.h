// A sandbox with tallyd serving in it, for tests of the command-line tools: a tool runs
// inside, finding the server through $TALLY_SERVER, and what it printed and its exit code
// come back.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/sandbox.h"
#include "tests/harness/tallyd.h"

namespace tally::testing {

struct outcome {
    int code = -1;  // the exit code; 128+N when signal N ended it
    std::string out, err;
};

inline int exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The arguments of a call, for the message of a failed expectation.
inline std::string command_line(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) line += a + " ";
    return line;
}

class ServedSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        box_ = std::make_unique<sandbox>();
        served_tallyd served = start_tallyd(*box_);
        ASSERT_NE(served.port, 0);
        tallyd_ = std::move(served.daemon);
        server_ = "127.0.0.1:" + std::to_string(served.port);
    }

    process start_tool(const std::string& path, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options options;
        options.env = {"TALLY_SERVER=" + server_};
        return box_->start(argv, options);
    }

    outcome run_tool(const std::string& path, const std::vector<std::string>& args)
    {
        process p = start_tool(path, args);
        outcome o;
        o.code = exit_code(p.wait(std::chrono::seconds(60)));
        o.out = p.out();
        o.err = p.err();
        return o;
    }

    // The document of a --json run that must succeed.
    nlohmann::json run_tool_json(const std::string& path, const std::vector<std::string>& args)
    {
        std::vector<std::string> with = {"--json"};
        with.insert(with.end(), args.begin(), args.end());
        const outcome o = run_tool(path, with);
        EXPECT_EQ(o.code, 0) << command_line(args) << "\n" << o.err;
        if (o.code != 0) return nlohmann::json(nlohmann::json::value_t::discarded);
        return nlohmann::json::parse(o.out, nullptr, false);
    }

    std::unique_ptr<sandbox> box_;
    process tallyd_;
    std::string server_;
};

}  // namespace tally::testing
