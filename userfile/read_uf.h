// The scanner of the user file: the access rules an administrator writes per vendor and
// product.  The longest match wins; at equal length the earlier kind of this list wins:
//
//   CRAWL VENDOR ALL ALLOW DISALLOW   the word, all-lower or all-upper case ("Vendor" is a NAME)
//   PRIORITY1 PRIORITY2               "-p" or "-P", one or more spaces (not tabs), "1" or "2"
//   NUMBER                            decimal digits
//   comment                           "%" to the end of the line; skipped
//   NAME                              a character other than blank, tab, newline, '"' and '%',
//                                     then characters other than blank, tab, newline and '"'
//   STRING                            '"', one or more characters other than '"' and newline, '"'
//   blank                             blank, tab, newline, or any single character nothing
//                                     else takes (a lone '"'); skipped
//
// So "-p 12" is PRIORITY1 then NUMBER 2, and "12ab" is a NAME.  The file is untrusted text: a
// NUL byte belongs to no token (it separates tokens like a blank, and ends a STRING attempt
// like a newline), and a token keeps at most uf_token_max bytes of its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"

namespace tally {

enum class uf_tok : std::uint8_t {
    end,  // end of the file
    crawl,
    vendor,
    all,
    allow,
    disallow,
    priority1,
    priority2,
    number,
    name,
    string,
};

// Longest text a token keeps.  Vendor, product and user names are far shorter; a longer token
// is still one token, marked overlong, and can never equal a name.
inline constexpr std::size_t uf_token_max = 1024;

struct uf_token {
    uf_tok kind = uf_tok::end;
    // NAME, NUMBER and keywords as written, STRING without its quotes; empty otherwise.
    std::string text;
    bool overlong = false;  // the token was longer than uf_token_max; text holds its start
};

// Opens a user file for scanning: a read-only descriptor of a regular file, or an invalid one.
// Anything else (a directory, a FIFO, a device) is refused so that reading it can neither
// block the server nor run forever.
unique_fd open_user_file(const std::string& path);

class uf_scanner {
public:
    // Scans text in memory; the text must outlive the scanner.
    explicit uf_scanner(std::string_view text);
    // Scans an open file from its start.
    explicit uf_scanner(unique_fd fd);
    uf_scanner(const uf_scanner&) = delete;
    uf_scanner& operator=(const uf_scanner&) = delete;

    // The next token (uf_tok::end from the end of the file on); its text is token().
    uf_tok next();
    const uf_token& token() const { return token_; }
    // The line the scanner stands on, from 1: the line of the token just read.
    std::uint64_t line() const { return line_; }

private:
    int peek();
    int get();
    std::uint64_t tell() const { return data_off_ + pos_; }
    void seek(std::uint64_t offset);
    bool refill();

    void append(int c);
    void scan_word(int first);
    bool scan_string();
    void skip_comment();
    void classify_word();

    unique_fd fd_;
    const char* data_ = nullptr;  // the text in memory, or buf_
    std::size_t len_ = 0;         // bytes at data_
    std::size_t pos_ = 0;         // next byte at data_
    std::uint64_t data_off_ = 0;  // file offset of data_[0]
    std::uint64_t line_ = 1;
    uf_token token_;
    std::array<char, 8192> buf_{};
};

}  // namespace tally
