/*
 * Tests the registry through its public calls and the runtime's lookups, with both tables emptied
 * before and after each test. spec(n) gives distinct interfaces for distinct n, and its UUIDs also
 * serve as object and type identifiers.
 */
#include "rpc/registry.h"

#include <gtest/gtest.h>

namespace tally {
namespace {

// Only the time_high field of the id differs from one n to the next, so equal n give equal specs.
rpc_if_spec_t spec(std::uint32_t n)
{
    rpc_if_spec_t s;
    s.vers = 1;
    s.opcnt = 2;
    s.id.time_high = 0x51000000 | n;
    return s;
}

rpc_pkt_hdr_t addressing(const rpc_if_spec_t& s, std::uint16_t ihint = rpc_no_hint)
{
    rpc_pkt_hdr_t h;
    h.if_id = s.id;
    h.if_vers = s.vers;
    h.ihint = ihint;
    return h;
}

// The vectors are only compared by address, so empty constants are enough.
const rpc_server_epv_t stubs, other_stubs;
const rpc_mgr_epv_t plain_mgrs, typed_mgrs;

class Registry : public ::testing::Test {
protected:
    void SetUp() override { rpc::detail::reset_registry(); }
    void TearDown() override { rpc::detail::reset_registry(); }
};

TEST_F(Registry, RegistrationsCountConflictAndRunOut)
{
    status_t st;
    rpc::register_if(spec(1), stubs, st);
    rpc::register_if(spec(1), stubs, st);
    EXPECT_EQ(st, status_ok);
    // Each of the next four calls mixes plain and typed use, or plain use with another vector, and
    // each is refused.
    rpc::register_if(spec(1), other_stubs, st);
    EXPECT_EQ(st, rpc_illegal_register);
    rpc::register_mgr(uuid::nil, spec(1), stubs, plain_mgrs, st);
    EXPECT_EQ(st, rpc_illegal_register);
    rpc::register_mgr(uuid::nil, spec(2), stubs, plain_mgrs, st);
    rpc::register_if(spec(2), stubs, st);
    EXPECT_EQ(st, rpc_illegal_register);
    rpc::unregister(spec(2), st);
    EXPECT_EQ(st, rpc_illegal_register);

    // Two plain registrations take two unregistrations; the third finds nothing.
    std::uint16_t index;
    rpc::unregister(spec(1), st);
    EXPECT_NE(rpc::detail::find_if(addressing(spec(1)), index), nullptr);
    rpc::unregister(spec(1), st);
    EXPECT_EQ(rpc::detail::find_if(addressing(spec(1)), index), nullptr);
    rpc::unregister(spec(1), st);
    EXPECT_EQ(st, rpc_unk_if);

    // Slot 0 was freed by spec(1) and spec(2) holds slot 1. The 31 interfaces from spec(3) on fill
    // slot 0 and slots 2 to 31, which leaves no free slot for spec(99).
    for (std::uint32_t n = 3; n < 3 + rpc_max_ifs - 1; ++n) {
        rpc::register_if(spec(n), stubs, st);
        ASSERT_EQ(st, status_ok) << n;
    }
    rpc::register_if(spec(99), stubs, st);
    EXPECT_EQ(st, rpc_too_many_ifs);
    rpc_if_spec_t specs[rpc_max_ifs];
    std::uint32_t count = 0;
    rpc::inq_if_specs(specs, rpc_max_ifs, count, st);
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(count, std::uint32_t(rpc_max_ifs));
    EXPECT_EQ(specs[0].id, spec(3).id);  // table order: the slot freed first was taken again
    EXPECT_EQ(specs[1].id, spec(2).id);
    // A max of 3 caps the count below the 32 interfaces held.
    rpc::inq_if_specs(specs, 3, count, st);
    EXPECT_EQ(count, 3u);
}

TEST_F(Registry, ACallFindsItsEntryByHintOrSearchAndItsManagersByObjectType)
{
    status_t st;
    const uuid_t type = spec(7).id, object = spec(8).id, untyped = spec(9).id;
    rpc::register_if(spec(1), stubs, st);
    rpc::register_mgr(uuid::nil, spec(2), stubs, plain_mgrs, st);
    rpc::register_mgr(type, spec(2), stubs, typed_mgrs, st);
    rpc::register_object(object, type, st);
    EXPECT_EQ(st, status_ok);

    std::uint16_t index = 0;
    const rpc_if_entry_t* e = rpc::detail::find_if(addressing(spec(2)), index);
    ASSERT_NE(e, nullptr);
    // spec(1) took slot 0, so spec(2) is in slot 1.
    EXPECT_EQ(index, 1);
    // Hint 0 names a slot holding spec(1), so find_if falls back to the search; hint 1 is used
    // directly.
    EXPECT_EQ(rpc::detail::find_if(addressing(spec(2), 0), index), e);  // a wrong hint: searched
    EXPECT_EQ(rpc::detail::find_if(addressing(spec(2), 1), index), e);
    rpc_pkt_hdr_t other_version = addressing(spec(2));
    other_version.if_vers = 2;
    EXPECT_EQ(rpc::detail::find_if(other_version, index), nullptr);

    // `object` has a type with its own managers. `untyped` was never registered, so it is looked
    // up under the nil type, like the nil object.
    EXPECT_EQ(rpc::detail::choose_mgr(*e, object), &typed_mgrs);
    EXPECT_EQ(rpc::detail::choose_mgr(*e, untyped), &plain_mgrs);
    EXPECT_EQ(rpc::detail::choose_mgr(*e, uuid::nil), &plain_mgrs);

    // The entry a waiting call carries stops holding its interface once it is gone.
    const rpc_if_entry_t* plain = rpc::detail::find_if(addressing(spec(1)), index);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(rpc::detail::if_holds(*plain, addressing(spec(1))));
    rpc::unregister(spec(1), st);
    // spec(3) reuses slot 0, so the pointer held for spec(1) now sees an entry in use for another
    // interface, and if_holds rejects it.
    rpc::register_if(spec(3), stubs, st);  // takes the freed slot
    EXPECT_FALSE(rpc::detail::if_holds(*plain, addressing(spec(1))));

    // Together with `object`, these 63 fill the 64 object slots.
    for (std::uint32_t n = 1; n < rpc_max_objects; ++n)
        rpc::register_object(spec(100 + n).id, type, st);
    EXPECT_EQ(st, status_ok);
    // With the table full, a known object can still change its type because it is updated in
    // place; a new object is refused.
    rpc::register_object(object, uuid::nil, st);  // a known object changes its type
    EXPECT_EQ(st, status_ok);
    EXPECT_EQ(rpc::detail::choose_mgr(*e, object), &plain_mgrs);
    rpc::register_object(spec(99).id, type, st);
    EXPECT_EQ(st, rpc_too_many_objects);
}

}  // namespace
}  // namespace tally
