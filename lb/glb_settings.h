// Where the network's location broker is looked for: the object id it is registered under,
// and the sites whose host brokers are asked for it.
//
// Two environment variables may say both: OKRA_KVR_GLB_OBJ (object ids, separated by commas,
// blanks or tabs) and OKRA_KVR_GLB_SITE (host names, separated alike).  Without them, the
// object id comes from a file of one UUID text (glb_object_file) and the sites from a file of
// one host name per line (glb_site_file); without a site file the broker is found by
// broadcast.  Where both files are read is one setting of the process (glb_files), which tests
// point at files of their own.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/uuid.h"

namespace tally {

inline constexpr char glb_object_variable[] = "OKRA_KVR_GLB_OBJ";
inline constexpr char glb_site_variable[] = "OKRA_KVR_GLB_SITE";
inline constexpr char glb_object_file[] = "/etc/kvr/glb_obj.txt";
inline constexpr char glb_site_file[] = "/etc/kvr/glb_site.txt";

// A site name holds at most this many characters; longer ones are passed over.
constexpr std::size_t glb_site_name_max = 99;

// Where the files are read from: the fixed paths above, unless a test points them elsewhere.
struct glb_file_paths {
    std::string site = glb_site_file;
    std::string object = glb_object_file;
};
glb_file_paths& glb_files();
// Back to the fixed paths (for tests).
void reset_glb_files();

// What the two variables say, when either is set (a site variable set but empty counts as
// unset).  The object ids are those of the object variable's tokens in order: a token of 36
// characters that decodes as a UUID gives that id, any other the default object id; with
// only the site variable set, the one id is the default.
struct glb_environment {
    std::vector<uuid_t> objects;
    std::optional<std::string> sites;  // the site variable's text
};
std::optional<glb_environment> read_glb_environment(const char* object_text, const char* site_text);
// The same, from the process's environment.
std::optional<glb_environment> read_glb_environment();

// Whether a site list says where the network's broker is (the variable, or the file): without
// one it is looked for by broadcast.
bool glb_sites_listed();

// The object id in the file: its first 36 characters decoded; the default object id when the
// file is missing, shorter, or does not hold a UUID.
uuid_t read_glb_object_file(const std::string& path);
// The same, from the object file of glb_files().
uuid_t read_glb_object_file();

// The sites to ask, one name at a time: the tokens of the site variable, or the lines of the
// site file (lines that are empty or begin with "#" or a blank are passed over).
class glb_site_list {
public:
    static glb_site_list from_text(std::string text);
    // "communications failure" when the file cannot be opened.
    static glb_site_list from_file(const std::string& path, status_t& status);

    // The next name; false at the end (status 0) or when the file cannot be read
    // ("communications failure").
    bool next(std::string& name, status_t& status);
    // Whether any name was taken yet.
    bool any_taken() const { return taken_ > 0; }

private:
    std::string text_;
    std::size_t cursor_ = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
    std::size_t taken_ = 0;

    bool next_token(std::string& name);
    bool next_line(std::string& name, status_t& status);
};

}  // namespace tally
