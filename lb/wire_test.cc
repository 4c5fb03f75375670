// The location brokers' entries travel as 136 bytes each, in field order; a lookup's reply
// carries as many as the broker found, and no more than the array declares.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/faults.h"
#include "idl/lb.h"

namespace tally {
namespace {

// Each field gets a value, and the annotation and address vary with n, so a round trip that swaps
// or cuts entries shows up.
lb_entry entry_of(std::uint8_t n)
{
    lb_entry e;
    e.object = glb_default_object;
    e.interface = llb_v4_if_spec.id;
    e.flags = lb_local_only;
    std::memset(e.annotation, 'a' + n, sizeof e.annotation);  // full: no terminator
    e.address_length = 8;
    e.address.family = socket_family_ip;
    e.address.data[0] = n;
    return e;
}

TEST(LbWire, EntriesRoundTripAt136BytesEach)
{
    lb_lookup_op::args a;
    a.lookup_handle = 7;
    // The array declares room for three while holding two: only the two held are sent and come
    // back.
    a.entries.max = 3;
    a.entries.elems = {entry_of(1), entry_of(2)};
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    rpc_marshal_reply<lb_lookup_op>(w, a);
    // Both lengths are taken before finish, so their difference counts only the dropped entry.
    const std::size_t two = w.length();
    w.finish();

    lb_lookup_op::args back;
    rpc_reader r(pkt);
    rpc_unmarshal_reply<lb_lookup_op>(r, back);
    EXPECT_EQ(back.lookup_handle, 7u);
    EXPECT_EQ(back.entries.elems, a.entries.elems);

    rpc_pkt_t one_pkt;
    rpc_writer one(one_pkt);
    a.entries.elems.pop_back();
    rpc_marshal_reply<lb_lookup_op>(one, a);
    // The two marshals differ by one entry alone, so the difference is the size of one entry: 136.
    EXPECT_EQ(two - one.length(), 136u);
}

TEST(LbWire, MoreEntriesThanDeclaredAreRefused)
{
    lb_lookup_op::args a;
    a.entries.elems.assign(lb_lookup_max + 1, entry_of(0));
    // The declared bound equals the element count, so the reader sees one consistent array that is
    // longer than lb_lookup_max.
    a.entries.max = std::uint16_t(a.entries.elems.size());
    rpc_pkt_t pkt;
    rpc_writer w(pkt, rpc::send_drep(), rpc_out_args_too_big);
    rpc_marshal_reply<lb_lookup_op>(w, a);
    w.finish();
    lb_lookup_op::args back;
    // catch_faults gives the fault the unmarshal raised, which must be kva_invalid_bound.
    EXPECT_EQ(pfm::catch_faults([&] {
                  rpc_reader r(pkt);
                  rpc_unmarshal_reply<lb_lookup_op>(r, back);
              }),
              kva_invalid_bound);
}

// Fixed expected values for the brokers' ports per family and for their ids printed as text.
TEST(LbWire, TheBrokersAreWhereTheirSpecsSay)
{
    EXPECT_EQ(llb_v4_if_spec.port[socket_family_ip], 135);
    EXPECT_EQ(llb_v4_if_spec.port[socket_family_zox], 12);
    EXPECT_EQ(glb_v4_if_spec.port[socket_family_ip], 0);
    EXPECT_EQ(uuid::string(glb_v4_if_spec.id), "333b2e690000.0d.00.00.87.84.00.00.00");
    EXPECT_EQ(uuid::string(llb_v4_if_spec.id), "333b33c30000.0d.00.00.87.84.00.00.00");
    EXPECT_EQ(uuid::string(glb_default_object), "333b91c50000.0d.00.00.87.84.00.00.00");
}

}  // namespace
}  // namespace tally
