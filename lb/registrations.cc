#include "lb/registrations.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "idl/ls.h"

namespace tally {

namespace {

registrations the_registrations;

// A vendor's annotation keeps at most 59 characters once it passes 60; the last four bytes
// of the field are ours.
constexpr std::size_t annotation_size = 64;
constexpr std::size_t annotation_limit = 60;

void make_annotation(char (&annotation)[annotation_size], const std::string& text)
{
    std::memset(annotation, 0, annotation_size);
    std::memcpy(annotation, text.data(), std::min(text.size(), annotation_size - 1));
}

}  // namespace

registrations& server_registrations() { return the_registrations; }

void registrations__reset() { the_registrations = registrations{}; }

bool register_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    const std::string& text, const server_address& address, status_t& status)
{
    registrations& r = the_registrations;
    if (r.entry_count >= max_registrations) return false;
    char annotation[annotation_size];
    make_annotation(annotation, text);
    lb__register(object, type, interface, 0, annotation, address, r.entries[r.entry_count], status);
    ++r.entry_count;
    return true;
}

std::string vendor_annotation(const char* vendor_name)
{
    std::string text = std::string("TLY[2.0]: ") + vendor_name;
    if (text.size() > annotation_limit) text.resize(annotation_limit - 1);
    return text;
}

status_t register_vendor(const uuid_t& object, const uuid_t& vendor_id, const char* name)
{
    registrations& r = the_registrations;
    for (int i = 0; i < r.families; ++i) {
        status_t ignored;
        if (r.entry_count >= max_registrations ||
            !register_entry(object, vendor_id, ls_v1_if_spec.id, vendor_annotation(name),
                            r.slist[i], ignored) ||
            r.entry_count >= max_registrations) {
            error("too many vendors on this db - delete some please", 0);
            return registrations_full;
        }
    }
    return status_ok;
}

void unregister_vendor(const uuid_t& vendor_id)
{
    registrations& r = the_registrations;
    for (int i = 0; i < r.entry_count; ++i)
        if (uuid__equal(r.entries[i].type, vendor_id)) {
            status_t ignored;
            lb__unregister(r.entries[i], ignored);
        }
}

void unregister_all()
{
    registrations& r = the_registrations;
    for (int i = 0; i < r.entry_count; ++i) {
        status_t st;
        lb__unregister(r.entries[i], st);
        if (st != status_ok && st != lb_not_registered && st != kvr_withdrawal_ignored_17 &&
            st != kvr_withdrawal_ignored_20)
            error("", st);
        // Every withdrawal goes to the same brokers: once they cannot be reached, each further
        // one would wait as long again, and a stopping server would take minutes to end.  The
        // brokers drop the entries of a server that no longer answers.
        if (st == lb_server_unavailable || is_rpc_failure(st)) {
            if (i + 1 < r.entry_count)
                error(("location broker unreachable: " + std::to_string(r.entry_count - i - 1) +
                       " more withdrawals skipped")
                          .c_str(),
                      0);
            return;
        }
    }
}

}  // namespace tally
