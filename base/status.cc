/*
 * Turns a status value into texts. Bit 31 is dropped, then the top byte picks a subsystem, the
 * next byte a module and the low 16 bits a code, each looked up in the compiled-in tables below.
 * c_get_text fills caller buffers with the three texts, and c_text formats them into one line.
 * find_text hands out pointers into a static area, and the printing helpers and status_code_text
 * build on these. A level with no entry leaves its own text and every later one empty.
 */
#include "base/status.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace tally {
namespace {

// The compiled-in text table: subsystem -> module -> code.  Codes without text are absent.

struct code_text {
    // The low 16 bits of a status.
    unsigned code;
    const char* text;
};

struct module_texts {
    // Bits 16 to 23 of a status.
    unsigned module;
    const char* text;
    // Searched front to back; the first entry with a matching code is used.
    std::span<const code_text> codes;
};

struct subsystem_texts {
    // Bits 24 to 30 of a status; bit 31 is cleared before any lookup.
    unsigned subsystem;
    const char* text;
    std::span<const module_texts> modules;
};

// Only the codes listed have text; a code between them, such as 3 here, gets an empty code text.
constexpr code_text os_fault_handler_codes[] = {
    {1, "odd address error"},   {2, "illegal instruction"},
    {5, "arithmetic overflow"}, {7, "invalid SVC code"},
    {16, "process quit"},       {24, "process stop"},
    {31, "process interrupt"},  {65, "Floating Point Exception"},
};

constexpr code_text pfm_codes[] = {
    {1, "cleanup handler released out of order"},
    {2, "invalid cleanup record"},
    {3, "cleanup handler established successfully"},
    {4, "pfm__cleanup_set was signalled"},
    {5, "no rws space to create static cleanup handler"},
    {6, "static cleanup handler not found"},
    {7, "attempt to release non-existent fault handler"},
    {8, "attempt to release fault handler at wrong level"},
    {10, "stranded or corrupted cleanup handler record"},
    {11, "unable to unwind stack because of invalid stack frame"},
};

constexpr code_text socket_codes[] = {
    {1, "input buffer too large"},
    {2, "output buffer too small"},
    {3, "bad numeric format name"},
    {4, "can't find host name"},
    {5, "can't convert address to host name"},
    {6, "can't get name for local host"},
    {7, "can't create socket for internal use"},
    {8, "can't get network interface configuration information"},
    {9, "internal error"},
    {10, "address family invalid"},
    {11, "invalid name format"},
};

constexpr code_text kva_codes[] = {
    {1, "division by zero"},
    {2, "address error"},
    {3, "floating point division by zero"},
    {4, "floating point underflow"},
    {5, "floating point overflow"},
    {6, "invalid tag in discriminated union value"},
    {7, "invalid array bound"},
};

constexpr code_text rpc_codes[] = {
    {1, "communications failure"},
    {2, "operation number out of range"},
    {3, "unknown interface"},
    {4, "can't create socket"},
    {5, "can't bind socket"},
    {6, "wrong boot time"},
    {7, "too many interfaces defined"},
    {8, "not in call"},
    {9, "you crashed"},
    {10, "no port specified in sockaddr or interface specification"},
    {11, "protocol error"},
    {12, "too many sockets allocated"},
    {13, "invalid interface re-register"},
    {14, "can't recv"},
    {15, "bad packet"},
    {16, "no location in handle"},
    {17, "address in use"},
    {18, "input arguments too big"},
    {19, "output arguments too big"},
    {20, "server is too busy to handle call"},
    {21, "string parameter longer than declared maximum length"},
    {22, "tried to register too many objects"},
    {23, "invalid handle"},
    {24, "client isn't authenticated"},
    {25, "invalid authentication type"},
    {26, "can't allocate heap storage"},
    {27, "can't allocate near heap storage"},
};

constexpr code_text lb_codes[] = {
    {1, "database format out of date"},
    {2, "database in use in an incompatible manner"},
    {3, "no matching entry available"},
    {4, "unable to complete registration operation"},
    {5, "can't access database"},
    {6, "can't reach location server"},
    {7, "bad entry"},
};

constexpr code_text lbcm_codes[] = {
    {1, "Location entry not found"},        {2, "Entry handle is no longer valid"},
    {3, "No more room in cache for entry"}, {4, "No servers found"},
    {5, "Latency period has not expired"},  {6, "No socket families found"},
    {7, "Can't open lbcm cache"},           {8, "Can't map lbcm cache"},
    {9, "Can't allocate memory for cache"}, {10, "Cache ID doesn't match existing cache"},
};

// Numbers missing from this list, such as 3 to 6, get an empty code text, and c_text then shows
// the bare value with subsystem and module.
constexpr code_text server_codes[] = {
    {1, "License not found in database"},
    {2, "Tally license not found in database"},
    {7, "Version not found in database"},
    {8, "Tally license version not found in database"},
    {9, "Not enough licenses"},
    {10, "Not enough Tally licenses"},
    {11, "Not authorized to use product"},
    {12, "Wait entry deleted"},
    {13, "Bad I/O"},
    {14, "Other users are waiting"},
    {15, "No licenses available"},
    {16, "No Tally licenses available"},
    {17, "Still waiting for a license"},
    {18, "No active license to be released"},
    {19, "License is no longer granted to this user"},
    {20, "Time disparity too large"},
    {21, "Vendor id not in database"},
    {22, "Duplicate vendor id"},
    {23, "Duplicate product record for this vendor"},
    {24, "No such product for this vendor"},
    {25, "Could not delete vendor - still has products"},
    {27, "No such vendor"},
    {28, "Database corrupt"},
    {29, "Warning: product name changed"},
    {30, "Vendor \"Corvid\" can not be deleted"},
    {31, "Fatal error - check error log"},
    {33, "Tally server not found"},
    {34, "Wrong version of Tally Server"},
    {35, "Tally log file contains invalid data"},
    {42, "Attempting to install an existing product under a different name"},
    {48, "Not a license key"},
    {49, "License key signature does not match: altered or forged"},
    {50, "License key not signed by this vendor's key"},
    {51, "License key is locked to another server"},
    {52, "License key has expired"},
    {53, "License key expires before it starts"},
    {54, "Vendor has no public key for license keys"},
    {55, "Vendor takes products only from signed license keys"},
};

constexpr code_text library_codes[] = {
    {1, "tallylib not initialized"},
    {2, "Not waiting in any queue"},
    {3, "Not bound to any server"},
    {5, "No matching socket families found"},
    {6, "No servers available for this vendor"},
    {7, "Vendor id is invalid"},
    {8, "Bad parameter"},
    {9, "Job id is invalid"},
    {10, "Duplicate vendor id"},
    {12, "No valid server handle exists, cannot log message"},
    {13, "License moved to another server"},
    {14, "License is not valid yet: its start date has not come"},
    {15, "License has expired"},
};

// Each module table pairs a module number with its code table; the span takes its length from the
// array it is built from.
constexpr module_texts os_modules[] = {{18, "fault handler", os_fault_handler_codes}};
constexpr module_texts process_modules[] = {{4, "process fault manager", pfm_codes}};
constexpr module_texts socket_modules[] = {{2, "address manipulation", socket_codes}};
constexpr module_texts kvr_modules[] = {
    {0, "KVA", kva_codes},
    {1, "RPC runtime", rpc_codes},
    {2, "locating broker", lb_codes},
    {9, "Location Broker Cache Manager", lbcm_codes},
};
constexpr module_texts tally_modules[] = {
    {1, "server", server_codes},
    {2, "library", library_codes},
};

// Subsystem numbers are not contiguous and the list is scanned, so a number not listed, such as 1,
// gets no text at all.
constexpr subsystem_texts subsystems[] = {
    {0, "OS", os_modules},
    {3, "process manager", process_modules},
    {16, "socket manager", socket_modules},
    {28, "kvr", kvr_modules},
    {29, "tally", tally_modules},
};

// The largest subsystem number above; find_subsystem refuses anything greater before scanning.
constexpr unsigned last_subsystem = 29;
// Size of each text buffer used by c_text and find_text, so each text holds at most 99 characters.
constexpr std::size_t work_area_size = 100;

// Linear search, which is enough for five entries.
const subsystem_texts* find_subsystem(unsigned subsystem)
{
    if (subsystem > last_subsystem) return nullptr;
    for (const auto& s : subsystems)
        if (s.subsystem == subsystem) return &s;
    return nullptr;
}

const module_texts* find_module(const subsystem_texts& s, unsigned module)
{
    for (const auto& m : s.modules)
        if (m.module == module) return &m;
    return nullptr;
}

const char* find_code(const module_texts& m, unsigned code)
{
    for (const auto& c : m.codes)
        if (c.code == code) return c.text;
    return nullptr;
}

// At most size - 1 characters, always terminated; a size of 0 leaves the buffer alone.
void copy_text(char* to, std::size_t size, const char* from)
{
    // With no room nothing is written, not even the terminator.
    if (size == 0) return;
    std::size_t n = std::strlen(from);
    if (n > size - 1) n = size - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

void errors::c_get_text(status_t& status, char* subsystem_text, std::size_t subsystem_size,
                        char* module_text, std::size_t module_size, char* code_text,
                        std::size_t code_size)
{
    // Bit 31 is cleared in the caller's own variable, since status is taken by reference; c_text
    // passes a copy so that its printed value keeps the bit.
    status &= 0x7FFFFFFF;
    // All three texts are emptied first, so a lookup that stops early leaves the later texts empty
    // rather than stale.
    copy_text(subsystem_text, subsystem_size, "");
    copy_text(module_text, module_size, "");
    copy_text(code_text, code_size, "");

    // For 0x1D010009: subsystem 29 is "tally", module 1 is "server" and code 9 is "Not enough
    // licenses".
    const subsystem_texts* s = find_subsystem(status >> 24);
    if (!s) return;
    copy_text(subsystem_text, subsystem_size, s->text);
    const module_texts* m = find_module(*s, (status >> 16) & 0xFF);
    if (!m) return;
    copy_text(module_text, module_size, m->text);
    if (const char* c = find_code(*m, status & 0xFFFF)) copy_text(code_text, code_size, c);
}

char* errors::c_text(const status_t& status, char* buffer, std::size_t buffer_size)
{
    char subsystem[work_area_size], module[work_area_size], code[work_area_size];
    status_t cleared = status;
    errors::c_get_text(cleared, subsystem, sizeof subsystem, module, sizeof module, code,
                       sizeof code);
    // The lookup has already run; with no room in the buffer it is returned untouched.
    if (buffer_size == 0) return buffer;

    // Formatted in full first, then cut to the caller's buffer.
    char line[4 * work_area_size];
    // The caller's value is printed with bit 31 as it came. 0x9D010009 gives "Not enough licenses
    // (tally/server) [9d010009]", although its texts are found through 0x1D010009.
    const unsigned long value = status;
    // The most complete format whose texts were all found is chosen; an unknown subsystem prints
    // only "status <hex>".
    if (subsystem[0] == '\0')
        std::snprintf(line, sizeof line, "status %lx", value);
    else if (module[0] == '\0')
        std::snprintf(line, sizeof line, "status %lx (%s)", value, subsystem);
    else if (code[0] == '\0')
        std::snprintf(line, sizeof line, "status %lx (%s/%s)", value, subsystem, module);
    else
        std::snprintf(line, sizeof line, "%s (%s/%s) [%lx]", code, subsystem, module, value);
    // The formatted line is cut to buffer_size - 1 characters.
    copy_text(buffer, buffer_size, line);
    return buffer;
}

void errors::find_text(status_t status, const char** subsystem_text,
                       std::uint16_t* subsystem_length, const char** module_text,
                       std::uint16_t* module_length, const char** code_text,
                       std::uint16_t* code_length)
{
    // Static storage: every call overwrites the texts the previous call handed out, so callers
    // must copy them before calling again.
    static char area[3][work_area_size];
    // status is a copy here, so clearing bit 31 does not reach the caller.
    errors::c_get_text(status, area[0], work_area_size, area[1], work_area_size, area[2],
                       work_area_size);
    *subsystem_text = area[0];
    *module_text = area[1];
    *code_text = area[2];
    *subsystem_length = std::uint16_t(std::strlen(area[0]));
    *module_length = std::uint16_t(std::strlen(area[1]));
    *code_length = std::uint16_t(std::strlen(area[2]));
}

void status_print(const char* prefix, status_t status)
{
    // A line longer than 99 characters is cut.
    char text[100];
    std::printf("%s%s\n", prefix, errors::c_text(status, text, sizeof text));
    std::fflush(stdout);
}

void error(const char* message, status_t status)
{
    // A zero status adds no status text to the message.
    if (status == 0) {
        std::printf("?(tallyd) %s\n", message);
    } else {
        // Holds the status line cut to 255 characters.
        char text[256];
        std::printf("?(tallyd) %s %s\n", message, errors::c_text(status, text, sizeof text));
    }
    std::fflush(stdout);
}

std::string status_code_text(status_t status)
{
    // The code text is copied out of find_text's static area, so the returned string stays valid
    // after later calls; an unknown code gives an empty string.
    const char *subsystem, *module, *code;
    std::uint16_t subsystem_length, module_length, code_length;
    errors::find_text(status, &subsystem, &subsystem_length, &module, &module_length, &code,
                      &code_length);
    return std::string(code, code_length);
}

}  // namespace tally
