#include "userfile/read_uf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tally {

namespace {

constexpr int eof = -1;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

bool is_name_char(int c) { return c != eof && c != '"' && !is_blank(c); }

struct keyword {
    std::string_view lower, upper;
    uf_tok kind;
};

constexpr keyword keywords[] = {
    {"crawl", "CRAWL", uf_tok::crawl},
    {"vendor", "VENDOR", uf_tok::vendor},
    {"all", "ALL", uf_tok::all},
    {"allow", "ALLOW", uf_tok::allow},
    {"disallow", "DISALLOW", uf_tok::disallow},
};

bool all_digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return !text.empty();
}

}  // namespace

unique_fd open_user_file(const std::string& path)
{
    // Non-blocking so that opening a FIFO does not wait for a writer.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return unique_fd();
    return fd;
}

uf_scanner::uf_scanner(std::string_view text) : data_(text.data()), len_(text.size()) {}

uf_scanner::uf_scanner(unique_fd fd) : fd_(std::move(fd)) { data_ = buf_.data(); }

bool uf_scanner::refill()
{
    if (!fd_.valid()) return false;
    data_off_ += len_;
    pos_ = 0;
    int error;
    // A read error ends the text where it happens, like the end of the file.
    len_ = read_full_at(fd_.get(), data_off_, buf_.data(), buf_.size(), error);
    return len_ > 0;
}

int uf_scanner::peek()
{
    if (pos_ == len_ && !refill()) return eof;
    return static_cast<unsigned char>(data_[pos_]);
}

int uf_scanner::get()
{
    int c = peek();
    if (c != eof) ++pos_;
    return c;
}

void uf_scanner::seek(std::uint64_t offset)
{
    if (offset >= data_off_ && offset <= data_off_ + len_) {
        pos_ = static_cast<std::size_t>(offset - data_off_);
        return;
    }
    // Only a file can move outside the bytes at hand; the next peek reads from there.
    data_off_ = offset;
    pos_ = len_ = 0;
}

void uf_scanner::append(int c)
{
    if (token_.text.size() < uf_token_max)
        token_.text.push_back(static_cast<char>(c));
    else
        token_.overlong = true;
}

uf_tok uf_scanner::next()
{
    token_.text.clear();
    token_.overlong = false;
    for (;;) {
        int c = peek();
        if (c == eof) return token_.kind = uf_tok::end;
        if (c == '\n') ++line_;
        if (is_blank(c)) {
            get();
        } else if (c == '%') {
            skip_comment();
        } else if (c == '"') {
            get();
            if (scan_string()) return token_.kind = uf_tok::string;
        } else {
            scan_word(get());
            return token_.kind;
        }
    }
}

void uf_scanner::skip_comment()
{
    for (int c = peek(); c != eof && c != '\n'; c = peek()) get();
}

// After an opening '"': the STRING up to the closing one.  Without a closing quote on the
// line, or with nothing between the quotes, the '"' was a blank and the scan resumes just
// behind it, so what followed is scanned again as tokens of its own.
bool uf_scanner::scan_string()
{
    const std::uint64_t after_quote = tell();
    for (int c = peek(); c != eof && c != '\n' && c != '\0'; c = peek()) {
        get();
        if (c == '"') {
            if (!token_.text.empty()) return true;
            break;
        }
        append(c);
    }
    token_.text.clear();
    token_.overlong = false;
    seek(after_quote);
    return false;
}

void uf_scanner::scan_word(int first)
{
    append(first);
    if (first == '-' && (peek() == 'p' || peek() == 'P')) {
        append(get());
        if (peek() == ' ') {
            // "-p" ends here as a NAME unless the spaces lead to 1 or 2; either way the
            // spaces are blanks, so consuming them now loses nothing.
            while (peek() == ' ') get();
            int digit = peek();
            if (digit == '1' || digit == '2') {
                get();
                token_.text.clear();
                token_.kind = digit == '1' ? uf_tok::priority1 : uf_tok::priority2;
                return;
            }
            token_.kind = uf_tok::name;
            return;
        }
    }
    while (is_name_char(peek())) append(get());
    classify_word();
}

void uf_scanner::classify_word()
{
    token_.kind = uf_tok::name;
    if (all_digits(token_.text)) {
        token_.kind = uf_tok::number;
        return;
    }
    if (token_.overlong) return;
    for (const auto& k : keywords) {
        if (token_.text == k.lower || token_.text == k.upper) {
            token_.kind = k.kind;
            return;
        }
    }
}

}  // namespace tally
