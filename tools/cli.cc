/*
 * Gives every tool the same CLI11 setup: one required subcommand, the shared --server and --json
 * options, an exit-code footer, and error messages prefixed with the program name;
 * parse_command_line turns a parse failure into an exit code.
 */
#include "tools/cli.h"

#include "tools/common.h"

namespace tally::tools {

void set_up_app(CLI::App& app, global_options& o, const std::string& notes)
{
    app.fallthrough();  // the global options may follow the subcommand too
    app.require_subcommand(1);
    app.footer(exit_codes_help() + notes);
    report_usage_errors(app);
    app.add_option("--server", o.server,
                   "HOST[:PORT] of the server (default: $TALLY_SERVER, else this host)");
    app.add_flag("--json", o.json, "print one JSON document on standard output");
}

void report_usage_errors(CLI::App& app)
{
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return program_name() + ": " + e.what() + "\nRun with --help for more information.\n";
    });
}

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error; a help request returns 0, which stays exit_ok,
        // and any other parse failure becomes exit_usage.
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }
    // nullopt tells the caller to go on and run the subcommand.
    return std::nullopt;
}

CLI::Validator at_most(std::size_t chars, const std::string& what)
{
    // An empty string accepts the value; otherwise the message names the limit, so at_most(8, ...)
    // rejects a 9-character value.
    return CLI::Validator(
        [chars, what](std::string& v) {
            return v.size() <= chars
                       ? std::string()
                       : what + " of at most " + std::to_string(chars) + " characters";
        },
        "");
}

}  // namespace tally::tools
