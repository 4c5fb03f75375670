// The command line of tallyd: its options, "TALLYD$ARGS" and the usage messages.
#pragma once

namespace tally {

// Room of an argument vector built from "TALLYD$ARGS": the program name, 63 words and the
// terminating null pointer.
constexpr int max_env_words = 63;

// Splits `text` into words in place (see the comment in options.cc for the quoting rules)
// and stores pointers to them in argv[1..]; argv[0] is left to the caller.  Returns the
// new argument count (words + 1), or -1 when the text holds more than max_env_words words.
int split_args(char* argv[max_env_words + 2], char* text);

// Reads the options argv[1..argc-1] into the server settings.  Returns 0, or the kind of
// usage error to report (1: unrecognized or missing argument, 2: -n without a letter).
int parse_options(int argc, char** argv);

// True when the real command line asks for the usage lines (-u or -usage anywhere).
bool wants_usage(int argc, char** argv);

// Prints the usage message of `kind` (0: version and usage lines) and exits with status 1.
[[noreturn]] void usage(int kind);

}  // namespace tally
