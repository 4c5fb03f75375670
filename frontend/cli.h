// The command line that every tool shares: --server, --timeout and --json wherever they stand, the
// exit codes in --help, a usage error as "<program>: <what>" with exit code 2, and the checks of
// texts that the server's records bound.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tally::tools {

struct global_options {
    std::vector<std::string> servers;  // --server, in the order given
    unsigned timeout = 0;              // --timeout: seconds per server, 0 for the library's
    bool json = false;

    // The servers as the library takes them: "a:2400,b:2400"; "" when none was named.
    std::string server() const;
};

// A tool's application: its description, the global options, one subcommand required, and
// a --help footer of the exit codes and then `notes` (which may add lines to the codes).
void set_up_app(CLI::App& app, global_options& o, const std::string& notes);

// Reports a usage error as "<program>: <what>" and a hint to --help.
void report_usage_errors(CLI::App& app);

// The version of this build ("2.0.1"), the project's.
std::string build_version();

// Parses the command line (with --version, which prints "<program> <version>"): nothing when
// the tool should go on, else the exit code (0 after --help and --version).
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

// A text of at most `chars` characters ("a name of at most 31 characters").
CLI::Validator at_most(std::size_t chars, const std::string& what);

}  // namespace tally::tools
