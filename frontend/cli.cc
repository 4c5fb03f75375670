/*
 * Builds the command line every tool shares and turns the outcome of parsing into an exit code.
 * set_up_app fills a global_options from --server, --timeout and --json and sets the usage-error
 * format. parse_command_line is called after it: it adds --version, parses, and maps a failure to
 * exit_usage. When CLI11 only says a subcommand is missing, it names the stray word instead.
 * at_most gives text options a length check.
 */
#include "frontend/cli.h"

#include <iostream>

#include "frontend/common.h"

namespace tally::tools {

void set_up_app(CLI::App& app, global_options& o, const std::string& notes)
{
    app.fallthrough();  // the global options may follow the subcommand too
    // Without a subcommand the parse fails, and unknown_subcommand relies on this requirement to
    // find a mistyped one.
    app.require_subcommand(1);
    app.footer(exit_codes_help() + notes);
    report_usage_errors(app);
    // One value per --server, so "--server a b info" leaves b as a stray word and fails; repeats
    // append in order.
    app.add_option("--server", o.servers,
                   "HOST[:PORT] of the server (without a port, HOST's broker finds it); given "
                   "again, the next server to try (default: $TALLY_SERVER, else this host's "
                   "server and those the brokers know)")
        ->allow_extra_args(false);
    // 0 is refused here; the field keeps its 0, the library's default, only when the option is
    // absent.
    app.add_option("--timeout", o.timeout,
                   "seconds to wait for a server before the next is tried (default: "
                   "$TALLY_TIMEOUT, else 5)")
        ->check(CLI::Range(1u, 3600u));
    app.add_flag("--json", o.json, "print one JSON document on standard output");
}

std::string global_options::server() const
{
    std::string list;
    // {"a:2400", "b"} gives "a:2400,b": a comma goes before every name but the first.
    for (const std::string& name : servers) list += (list.empty() ? "" : ",") + name;
    return list;
}

void report_usage_errors(CLI::App& app)
{
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return program_name() + ": " + e.what() + "\nRun with --help for more information.\n";
    });
}

std::string build_version() { return TALLY_BUILD_VERSION; }

namespace {
// The word that stood where a subcommand was required and is none: the parser itself only
// says that a subcommand is required.
std::optional<std::string> unknown_subcommand(const CLI::App& app)
{
    const CLI::App* at = &app;
    for (;;) {
        const std::vector<CLI::App*> chosen = at->get_subcommands();
        if (chosen.empty()) break;
        at = chosen.front();
    }
    // A level that takes no subcommand means the failure had another cause, and CLI11's message
    // stands.
    if (at->get_require_subcommand_min() == 0) return std::nullopt;
    // A word the subcommand did not take falls through to its parents.
    for (const std::string& word : app.remaining(true))
        if (!word.starts_with("-")) return word;
    return std::nullopt;
}
}  // namespace

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv)
{
    app.set_version_flag("--version", program_name() + " " + build_version(),
                         "print the program's version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (const std::optional<std::string> word = unknown_subcommand(app)) {
            std::cerr << program_name() << ": unknown subcommand: " << *word
                      << "\nRun with --help for more information.\n";
            return exit_usage;
        }
        // app.exit prints help, the version or the failure message; it returns 0 only for help and
        // version, and every other code becomes exit_usage.
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }
    return std::nullopt;
}

CLI::Validator at_most(std::size_t chars, const std::string& what)
{
    return CLI::Validator(
        [chars, what](std::string& v) {
            // An empty string accepts; ("name", 31) with a longer value gives "name of at most 31
            // characters".
            return v.size() <= chars
                       ? std::string()
                       : what + " of at most " + std::to_string(chars) + " characters";
        },
        "");
}

}  // namespace tally::tools
