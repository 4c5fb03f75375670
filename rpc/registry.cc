/*
 * Keeps the interface table and the object table in one file-scope struct. Each public call clears
 * status, takes the rpc lock and hands the work to a helper in the anonymous namespace. The
 * runtime's lookups (find_if, if_holds, choose_mgr) read the tables directly. An interface is
 * matched by UUID and version. A plain entry counts its registrations of one stub vector; a typed
 * entry holds a list of managers. Resetting a slot to its defaults frees it.
 */
#include "rpc/registry.h"

#include <algorithm>

#include "base/faults.h"

namespace tally {

namespace {

// Object pairs are packed from index 0 up to nobjects; they are updated but never removed.
struct registry {
    rpc_if_entry_t ifs[rpc_max_ifs];
    struct {
        uuid_t object, type;
    } objects[rpc_max_objects];
    int nobjects = 0;
};
registry reg;

rpc_if_entry_t* find_entry(const rpc_if_spec_t& spec)
{
    for (rpc_if_entry_t& e : reg.ifs)
        if (e.in_use && e.spec.id == spec.id && e.spec.vers == spec.vers) return &e;
    return nullptr;
}

// Takes the first unused slot in table order and resets it first, so that managers left by an
// earlier use go away. It sets status only when the table is full, which leaves the caller's
// status_ok in place otherwise.
rpc_if_entry_t* free_entry(const rpc_if_spec_t& spec, const rpc_server_epv_t& sepv, bool typed,
                           status_t& status)
{
    for (rpc_if_entry_t& e : reg.ifs)
        if (!e.in_use) {
            e = rpc_if_entry_t{};
            e.in_use = true;
            e.typed = typed;
            e.spec = spec;
            e.sepv = &sepv;
            return &e;
        }
    status = rpc_too_many_ifs;
    return nullptr;
}

// A repeat registration is accepted only on a plain entry with the same stub vector, compared by
// address. It then only counts up. A typed entry or another vector gives rpc_illegal_register and
// leaves the entry unchanged.
void register_plain(const rpc_if_spec_t& ifspec, const rpc_server_epv_t& sepv, status_t& status)
{
    if (rpc_if_entry_t* e = find_entry(ifspec)) {
        if (e->typed || e->sepv != &sepv)
            status = rpc_illegal_register;
        else
            ++e->count;
        return;
    }
    if (rpc_if_entry_t* e = free_entry(ifspec, sepv, false, status)) e->count = 1;
}

void register_typed(const uuid_t& type, const rpc_if_spec_t& ifspec, const rpc_server_epv_t& sepv,
                    const rpc_mgr_epv_t& mepv, status_t& status)
{
    rpc_if_entry_t* e = find_entry(ifspec);
    if (e && (!e->typed || e->sepv != &sepv)) {
        status = rpc_illegal_register;
        return;
    }
    if (!e) e = free_entry(ifspec, sepv, true, status);
    if (!e) return;
    // Any earlier manager of this type is removed and the new one is put in front. Registering a
    // type again therefore replaces its vector instead of adding a duplicate.
    auto same_type = [&](const rpc_if_entry_t::typed_mgr& m) { return m.type == type; };
    e->mgrs.erase(std::remove_if(e->mgrs.begin(), e->mgrs.end(), same_type), e->mgrs.end());
    e->mgrs.insert(e->mgrs.begin(), {type, &mepv});
}

// A known object only has its type replaced, so it never takes a second slot. A new object is
// appended; once 64 are held, a new one gets rpc_too_many_objects.
void record_object(const uuid_t& object, const uuid_t& type, status_t& status)
{
    for (int i = 0; i < reg.nobjects; ++i)
        if (reg.objects[i].object == object) {
            reg.objects[i].type = type;
            return;
        }
    if (reg.nobjects == rpc_max_objects) {
        status = rpc_too_many_objects;
        return;
    }
    reg.objects[reg.nobjects++] = {object, type};
}

void unregister_plain(const rpc_if_spec_t& ifspec, status_t& status)
{
    rpc_if_entry_t* e = find_entry(ifspec);
    if (!e) {
        status = rpc_unk_if;
        return;
    }
    if (e->typed) {
        status = rpc_illegal_register;
        return;
    }
    // At a count of 0 the slot is reset to its defaults. That clears in_use, so find_if stops
    // finding it and if_holds fails for callers still holding the pointer.
    if (--e->count == 0) *e = rpc_if_entry_t{};
}

}  // namespace

void rpc::register_if(const rpc_if_spec_t& ifspec, const rpc_server_epv_t& sepv, status_t& status)
{
    status = status_ok;
    rpc_lock_guard lock;
    register_plain(ifspec, sepv, status);
    lock.unlock();
}

void rpc::register_mgr(const uuid_t& type, const rpc_if_spec_t& ifspec,
                       const rpc_server_epv_t& sepv, const rpc_mgr_epv_t& mepv, status_t& status)
{
    status = status_ok;
    rpc_lock_guard lock;
    register_typed(type, ifspec, sepv, mepv, status);
    lock.unlock();
}

void rpc::register_object(const uuid_t& object, const uuid_t& type, status_t& status)
{
    status = status_ok;
    rpc_lock_guard lock;
    record_object(object, type, status);
    lock.unlock();
}

void rpc::unregister(const rpc_if_spec_t& ifspec, status_t& status)
{
    status = status_ok;
    rpc_lock_guard lock;
    unregister_plain(ifspec, status);
    lock.unlock();
}

// Takes no lock. Reports at most `max` specs in slot order, so a max of 0 gives a count of 0;
// status is always status_ok.
void rpc::inq_if_specs(rpc_if_spec_t specs[], std::uint32_t max, std::uint32_t& count,
                       status_t& status)
{
    status = status_ok;
    count = 0;
    for (const rpc_if_entry_t& e : reg.ifs)
        if (e.in_use && count < max) specs[count++] = e.spec;
}

const rpc_if_entry_t* rpc::detail::find_if(const rpc_pkt_hdr_t& hdr, std::uint16_t& index)
{
    // The hint is used only when the slot it names still holds the header's interface; otherwise
    // the whole table is searched. `index` is written only when an entry is found.
    if (hdr.ihint < rpc_max_ifs && rpc::detail::if_holds(reg.ifs[hdr.ihint], hdr)) {
        index = hdr.ihint;
        return &reg.ifs[hdr.ihint];
    }
    for (int i = 0; i < rpc_max_ifs; ++i)
        if (rpc::detail::if_holds(reg.ifs[i], hdr)) {
            index = std::uint16_t(i);
            return &reg.ifs[i];
        }
    return nullptr;
}

bool rpc::detail::if_holds(const rpc_if_entry_t& e, const rpc_pkt_hdr_t& hdr)
{
    return e.in_use && e.spec.id == hdr.if_id && e.spec.vers == hdr.if_vers;
}

// A nil object, or one never registered, is looked up under the nil type. An object registered
// with a type that has no manager in this entry gets null, even when the nil type has a manager.
// Because mgrs is newest first, the first match is the latest registration.
const rpc_mgr_epv_t* rpc::detail::choose_mgr(const rpc_if_entry_t& entry, const uuid_t& object)
{
    uuid_t type = uuid::nil;
    if (object != uuid::nil)
        for (int i = 0; i < reg.nobjects; ++i)
            if (reg.objects[i].object == object) type = reg.objects[i].type;
    for (const rpc_if_entry_t::typed_mgr& m : entry.mgrs)
        if (m.type == type) return m.mepv;
    return nullptr;
}

void rpc::detail::reset_registry() { reg = registry{}; }

}  // namespace tally
