/*
 * Reads where the network's location broker is: the two environment variables, or the object and
 * site files at the process-wide paths in file_paths. Both the variable's ids and the file's id go
 * through object_of, which falls back to the default object id. glb_site_list gives site names one
 * at a time, either from a text's tokens or from a file's lines, and counts how many it gave.
 */
#include "lb/glb_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "idl/lb.h"

namespace tally {

namespace {

constexpr char separators[] = ", \t";
constexpr std::size_t uuid_text_length = 36;

// Splits on runs of separators, so no token is empty: "a,, b" gives "a" and "b". For the last
// token end is npos: substr takes the rest, and searching from npos ends the loop.
std::vector<std::string> tokens_of(const std::string& text)
{
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(separators, at)) != std::string::npos) {
        const std::size_t end = text.find_first_of(separators, at);
        tokens.push_back(text.substr(at, end - at));
        at = end;
    }
    return tokens;
}

// Only a token of exactly 36 characters is decoded; a token that fails keeps its place in the list
// as the default id.
uuid_t object_of(const std::string& token)
{
    if (token.size() != uuid_text_length) return glb_default_object;
    uuid_t id;
    status_t st;
    uuid::decode(token.c_str(), id, st);
    return st == status_ok ? id : glb_default_object;
}

glb_file_paths file_paths;

}  // namespace

glb_file_paths& glb_files() { return file_paths; }

void reset_glb_files() { file_paths = glb_file_paths{}; }

std::optional<glb_environment> read_glb_environment(const char* object_text, const char* site_text)
{
    // An empty site variable counts as unset, so an empty object variable alone still gives an
    // environment.
    if (site_text && *site_text == '\0') site_text = nullptr;
    if (!object_text && !site_text) return std::nullopt;
    glb_environment env;
    if (object_text)
        for (const std::string& token : tokens_of(object_text))
            env.objects.push_back(object_of(token));
    // With no object text, or one of separators only, the single id is the default.
    if (env.objects.empty()) env.objects.push_back(glb_default_object);
    if (site_text) env.sites = site_text;
    return env;
}

std::optional<glb_environment> read_glb_environment()
{
    return read_glb_environment(std::getenv(glb_object_variable), std::getenv(glb_site_variable));
}

bool glb_sites_listed()
{
    const char* sites = std::getenv(glb_site_variable);
    // The file only has to exist: an empty site file still counts as listed.
    return (sites && *sites) || access(file_paths.site.c_str(), F_OK) == 0;
}

uuid_t read_glb_object_file() { return read_glb_object_file(file_paths.object); }

uuid_t read_glb_object_file(const std::string& path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"),
                                                         std::fclose);
    if (!file) return glb_default_object;
    // Holds the 37 bytes read plus a zero.
    char text[uuid_text_length + 2] = {};
    // The UUID's text and the byte after it: a file that ends sooner holds no whole id.
    if (std::fread(text, 1, uuid_text_length + 1, file.get()) != uuid_text_length + 1)
        return glb_default_object;
    // Cuts off the 37th byte, which is read only to prove the file is longer than the id.
    text[uuid_text_length] = '\0';
    return object_of(text);
}

glb_site_list glb_site_list::from_text(std::string text)
{
    glb_site_list list;
    list.text_ = std::move(text);
    return list;
}

glb_site_list glb_site_list::from_file(const std::string& path, status_t& status)
{
    glb_site_list list;
    list.file_.reset(std::fopen(path.c_str(), "re"));
    // The file is opened here, so a missing file shows up before any name is taken.
    status = list.file_ ? status_ok : rpc_comm_failure;
    return list;
}

bool glb_site_list::next(std::string& name, status_t& status)
{
    status = status_ok;
    const bool found = file_ ? next_line(name, status) : next_token(name);
    // taken_ counts only names returned, which any_taken reports.
    if (found) ++taken_;
    return found;
}

bool glb_site_list::next_token(std::string& name)
{
    for (;;) {
        const std::size_t at = text_.find_first_not_of(separators, cursor_);
        if (at == std::string::npos) {
            cursor_ = text_.size();
            return false;
        }
        // min turns npos into the text's end. The cursor moves past a token even when it is too
        // long, so a 100-character token is skipped and the loop goes on.
        const std::size_t end = std::min(text_.find_first_of(separators, at), text_.size());
        cursor_ = end;
        if (end - at <= glb_site_name_max) {
            name = text_.substr(at, end - at);
            return true;
        }
    }
}

bool glb_site_list::next_line(std::string& name, status_t& status)
{
    for (;;) {
        std::string line;
        bool ended = false, too_long = false;
        // Reads up to the newline even past the limit, so the rest of a long line is never taken
        // as the next line.
        for (;;) {
            const int c = std::fgetc(file_.get());
            if (c == EOF) {
                if (std::ferror(file_.get())) {
                    if (errno == EINTR) {  // interrupted: read on
                        std::clearerr(file_.get());
                        continue;
                    }
                    status = rpc_comm_failure;
                    return false;
                }
                ended = true;
                break;
            }
            if (c == '\n') break;
            // The flag is set only when a 100th character arrives; a line of exactly 99 is kept.
            if (line.size() == glb_site_name_max)
                too_long = true;
            else
                line.push_back(char(c));
        }
        const bool passed_over =
            too_long || line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t';
        if (!passed_over) {
            name = line;
            return true;
        }
        // A name on a last line without a newline is returned; the next call meets EOF at once,
        // reads an empty line and returns false.
        if (ended) return false;
    }
}

}  // namespace tally
