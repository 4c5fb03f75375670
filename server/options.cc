#include "server/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "base/status.h"
#include "rpc/debug.h"

namespace tally {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_option(const char* arg, const char* short_form, const char* long_form)
{
    return std::strcmp(arg, short_form) == 0 || (long_form && std::strcmp(arg, long_form) == 0);
}

// The -n word: the bit of every letter of "lcwvpetms" that occurs in it.
std::uint16_t stip_bits(const char* word)
{
    std::uint16_t bits = 0;
    for (int i = 0; log_stip_letters[i]; ++i)
        if (std::strchr(word, log_stip_letters[i])) bits |= std::uint16_t(1u << i);
    return bits;
}

}  // namespace

// Words are separated by white space.  A double quote switches quoting on or off and is
// dropped, and the character right after it is taken as it is (so a doubled quote yields
// one), except that white space after a closing quote still ends the word: a quoted word
// never swallows the next one.  White space inside quotes belongs to the word.  A backslash
// is dropped and the character after it taken as it is.  Words are closed up in place.
std::optional<int> split_args(char* argv[max_env_words + 2], char* text)
{
    int argc = 1;
    char* r = text;
    while (is_blank(*r)) ++r;
    while (*r) {
        if (argc > max_env_words) return std::nullopt;
        char* w = r;
        argv[argc++] = w;
        bool quoted = false;
        while (*r) {
            if (*r == '"') {
                quoted = !quoted;
                ++r;
                if (*r && (quoted || !is_blank(*r))) *w++ = *r++;
            } else if (!quoted && is_blank(*r)) {
                break;
            } else if (*r == '\\') {
                if (!*++r) break;
                *w++ = *r++;
            } else {
                *w++ = *r++;
            }
        }
        char* end_of_word = w;
        while (is_blank(*r)) ++r;
        *end_of_word = '\0';
    }
    argv[argc] = nullptr;
    return argc;
}

std::optional<usage_kind> parse_options(int argc, char** argv)
{
    server_settings& s = settings();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool takes_word = is_option(arg, "-n", "-no") || is_option(arg, "-l", "-logname") ||
                                is_option(arg, "-f", nullptr) || is_option(arg, "-r", "-register");
        if (takes_word && i + 1 >= argc) return usage_kind::unrecognized;  // nothing follows it

        if (is_option(arg, "-v", "-verbose")) {
            s.verbose = true;
        } else if (is_option(arg, "-p", "-perf")) {
            s.performance = true;
        } else if (is_option(arg, "-o", "-override")) {
            s.override = true;
        } else if (is_option(arg, "-z", nullptr)) {
            rpc::debug = 255;
        } else if (is_option(arg, "-n", "-no")) {
            std::uint16_t bits = stip_bits(argv[++i]);
            if (bits == 0) return usage_kind::no_letters;
            s.log_stip |= bits;
        } else if (is_option(arg, "-l", "-logname")) {
            s.log_name = argv[++i];
        } else if (is_option(arg, "-f", nullptr)) {
            s.flush_interval = std::atoi(argv[++i]);
        } else if (is_option(arg, "-r", "-register")) {
            // From a second to an hour.
            const std::optional<std::uint32_t> seconds = whole_number(argv[++i], 3600);
            if (!seconds || *seconds == 0) return usage_kind::unrecognized;
            s.register_check = *seconds;
        } else {
            return usage_kind::unrecognized;
        }
    }
    return std::nullopt;
}

bool wants_usage(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (is_option(argv[i], "-u", "-usage")) return true;
    return false;
}

void usage(usage_kind kind)
{
    switch (kind) {
        case usage_kind::version:
            std::printf("tallyd version %s\n", tally_version);
            std::printf(
                "tallyd [-u[sage]] [-v[erbose]] [-p[erf]] [-o[verride]] [-z] [-n[o] %s]\n"
                "       [-l[ogname] path] [-f seconds] [-r[egister] seconds] [--version]\n"
                "  -u          print this usage and exit\n"
                "  -v          trace lines on standard output\n"
                "  -p          print the elapsed seconds of timed license operations\n"
                "  -o          accepted and kept\n"
                "  -z          trace the remote-call runtime\n"
                "  -n letters  log record classes not written, of %s\n"
                "  -l path     the log file (default /var/tally/log_file)\n"
                "  -f seconds  least seconds between two forced flushes (default 30)\n"
                "  -r seconds  seconds between two checks that the brokers still list the\n"
                "              server, 1 to 3600 (default 20)\n"
                "  --version   print the build's version and exit\n",
                log_stip_letters, log_stip_letters);
            break;
        case usage_kind::no_letters: {
            char message[128];
            std::snprintf(message, sizeof message,
                          "The -no option must be followed by one or more of [%s]",
                          log_stip_letters);
            error(message, 0);
            break;
        }
        case usage_kind::unrecognized:
            error("Unrecognized or redundant argument", 0);
            break;
    }
    std::exit(1);
}

}  // namespace tally
