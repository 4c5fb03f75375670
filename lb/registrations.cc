#include "lb/registrations.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "idl/ls.h"

namespace tally {

namespace {

registrations the_registrations;
registration_services services;

// A vendor's annotation keeps at most 59 characters once it passes 60; the last four bytes
// of the field are ours.
constexpr std::size_t annotation_size = 64;
constexpr std::size_t annotation_limit = 60;

void make_annotation(char (&annotation)[annotation_size], const std::string& text)
{
    std::memset(annotation, 0, annotation_size);
    std::memcpy(annotation, text.data(), std::min(text.size(), annotation_size - 1));
}

// Registers the slot's entry; a broker that cannot be reached leaves it pending and stops
// the calls of the pass.
void insert_slot(int slot, status_t& status)
{
    registrations& r = the_registrations;
    services.insert(r.entries[slot], status);
    if (status == status_ok) r.states[slot] = registration_state::listed;
    if (lb_unreachable(status)) r.unreachable = true;
}

}  // namespace

registrations& server_registrations() { return the_registrations; }

void reset_registrations()
{
    the_registrations = registrations{};
    services = registration_services{};
}

void use_registration_services(registration_services use) { services = std::move(use); }

bool register_entry(const uuid_t& object, const uuid_t& type, const uuid_t& interface,
                    const std::string& text, const server_address& address, status_t& status)
{
    registrations& r = the_registrations;
    if (r.entry_count >= max_registrations) return false;
    char annotation[annotation_size];
    make_annotation(annotation, text);
    const int slot = r.entry_count++;
    r.entries[slot] = lb::make_entry(object, type, interface, 0, annotation, address);
    r.states[slot] = registration_state::pending;
    status = lb_server_unavailable;
    if (!r.unreachable) insert_slot(slot, status);
    return true;
}

int refresh_registrations()
{
    registrations& r = the_registrations;
    r.unreachable = false;
    const auto first_listed =
        std::find(r.states, r.states + r.entry_count, registration_state::listed);
    if (first_listed != r.states + r.entry_count) {
        status_t st;
        services.inq_listed(r.entries[first_listed - r.states], st);
        if (lb_unreachable(st)) return 0;
        // A broker that lost one entry of the server lost them all (a sweep or an empty table).
        if (st == lb_not_registered)
            std::replace(r.states, r.states + r.entry_count, registration_state::listed,
                         registration_state::pending);
    }
    int registered = 0;
    for (int i = 0; i < r.entry_count && !r.unreachable; ++i) {
        if (r.states[i] != registration_state::pending) continue;
        status_t st;
        insert_slot(i, st);
        if (st == status_ok) ++registered;
    }
    return registered;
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
        if (uuid::equal(r.entries[i].type, vendor_id) &&
            r.states[i] != registration_state::withdrawn) {
            r.states[i] = registration_state::withdrawn;
            status_t ignored;
            services.unregister(r.entries[i], ignored);
        }
}

void unregister_all()
{
    registrations& r = the_registrations;
    for (int i = 0; i < r.entry_count; ++i) {
        r.states[i] = registration_state::withdrawn;
        status_t st;
        services.unregister(r.entries[i], st);
        if (st != status_ok && st != lb_not_registered && st != kvr_withdrawal_ignored_17 &&
            st != kvr_withdrawal_ignored_20)
            error("", st);
        // Every withdrawal goes to the same brokers: once they cannot be reached, each further
        // one would wait as long again, and a stopping server would take minutes to end.  The
        // brokers drop the entries of a server that no longer answers.
        if (lb_unreachable(st)) {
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
