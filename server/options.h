// The command line of tallyd: its options, "TALLYD$ARGS" and the usage messages.
#pragma once

#include <optional>

namespace tally {

// Room of an argument vector built from "TALLYD$ARGS": the program name, 63 words and the
// terminating null pointer.
constexpr int max_env_words = 63;

// The usage messages: the version and usage lines; an argument not recognized, given twice or
// missing its word; a -n word without one of the letters.
enum class usage_kind { version = 0, unrecognized = 1, no_letters = 2 };

// Splits `text` into words in place (see the comment in options.cc for the quoting rules)
// and stores pointers to them in argv[1..]; argv[0] is left to the caller.  The new argument
// count (words + 1); none when the text holds more than max_env_words words.
std::optional<int> split_args(char* argv[max_env_words + 2], char* text);

// Reads the options argv[1..argc-1] into the server settings; the usage error to report, if
// any.
std::optional<usage_kind> parse_options(int argc, char** argv);

// True when the real command line asks for the usage lines (-u or -usage anywhere).
bool wants_usage(int argc, char** argv);

// Prints the usage message of `kind` and exits with status 1.
[[noreturn]] void usage(usage_kind kind);

}  // namespace tally
