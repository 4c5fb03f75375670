// The license operations' argument records travel in the forms of the wire table: request
// layout, reply sizes, and the limits a receiver holds a client to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/faults.h"
#include "idl/ls.h"

namespace tally {
namespace {

using bytes = std::vector<std::uint8_t>;

// Marshals a request of the op into a fresh packet and returns its body, cut at the header's
// length as it stands once finish() has run.
template <class Op>
bytes request_of(const typename Op::args& a)
{
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    rpc_marshal_request<Op>(w, a);
    w.finish();
    return {pkt.body.begin(), pkt.body.begin() + pkt.hdr.len};
}

// Marshals a reply from value-initialized arguments, so any text it carries counts as empty, and
// gives the writer's length in bytes.
template <class Op>
std::size_t reply_size()
{
    typename Op::args a{};
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    rpc_marshal_reply<Op>(w, a);
    return w.length();
}

TEST(LicenseForms, ARequestLaysItsItemsOutInWireOrder)
{
    ls_Request_License_op::args a;
    a.type = 2;
    a.product = 7;
    std::memcpy(a.version, "12345678901", 12);  // 11 characters and the NUL
    a.nlics = 3;
    std::strcpy(a.client_info2, "h2");
    a.check_interval = 60;
    // The offsets trace the form: type in bytes 0 to 3, the vendor uuid in 4 to 19, product in 20
    // to 23, the 12-byte version in 24 to 35, and nlics in 36 to 39. Each text is a two-byte
    // count, its characters and a NUL, so the empty user name fills 40 to 42, and client_info2
    // starts at 44.
    const bytes b = request_of<ls_Request_License_op>(a);
    EXPECT_EQ(b[3], 2);   // type
    EXPECT_EQ(b[23], 7);  // product after the uuid
    EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 36), std::string("12345678901\0", 12));
    EXPECT_EQ(b[39], 3);                                                 // nlics
    EXPECT_EQ(bytes(b.begin() + 40, b.begin() + 43), (bytes{0, 0, 0}));  // "": length 0, NUL
    EXPECT_EQ(bytes(b.begin() + 44, b.begin() + 49), (bytes{0, 2, 'h', '2', 0}));

    // In ls10 a version of 8 characters fills char[9].
    ls_Release10_op::args r;
    std::memcpy(r.version, "12345678", 9);
    // The 9-byte version fills 20 to 28, and bytes 29 to 31 lie unused before client_time.
    const bytes b10 = request_of<ls_Release10_op>(r);
    EXPECT_EQ(std::string(b10.begin() + 20, b10.begin() + 29), std::string("12345678\0", 9));
    EXPECT_EQ(b10.size(), 48u);  // client_time at 32, trans_id at 40
}

// Each size is for arguments with empty texts; ls_Clean's reply carries nothing at all.
TEST(LicenseForms, RepliesHaveTheSizesOfTheWireTable)
{
    EXPECT_EQ(reply_size<ls_Request_License_11_op>(), 32u);
    EXPECT_EQ(reply_size<ls_Request_And_Wait_11_op>(), 36u);
    EXPECT_EQ(reply_size<ls_Request_License_op>(), 112u);
    EXPECT_EQ(reply_size<ls_Wait_Status_op>(), 108u);
    EXPECT_EQ(reply_size<ls_Wait_Remove_op>(), 12u);
    EXPECT_EQ(reply_size<ls_Release_op>(), 12u);
    EXPECT_EQ(reply_size<ls_Check_op>(), 12u);
    EXPECT_EQ(reply_size<ls_get_wait_q_sz_op>(), 4u);  // the count, no status
    EXPECT_EQ(reply_size<ls_Get_Svr_Info_op>(), 100u);
    EXPECT_EQ(reply_size<ls_Request_op>(), 24u);
    EXPECT_EQ(reply_size<ls_Wait_Stat_op>(), 24u);
    EXPECT_EQ(reply_size<ls_Wait_Remove10_op>(), 12u);
    EXPECT_EQ(reply_size<ls_Release10_op>(), 12u);
    EXPECT_EQ(reply_size<ls_Check10_op>(), 12u);
    EXPECT_EQ(reply_size<ls_Clean_op>(), 0u);

    // ls_Already_Granted ends with the boolean result after the status.
    ls_Already_Granted_op::args a;
    a.result = true;
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    rpc_marshal_reply<ls_Already_Granted_op>(w, a);
    // The 108 bytes before the result match the reply size of ls_Request_License less its last
    // four, and true travels as the single byte 0xFF.
    ASSERT_EQ(w.length(), 109u);
    EXPECT_EQ(pkt.body[108], 0xFF);
}

TEST(LicenseForms, CurrentUsersTravelFieldByField)
{
    ls_Get_Cur_Users_op::args a;
    a.users.max = 4;
    cur_user_t u;
    std::strcpy(u.user_name, "ann");
    std::strcpy(u.client_info1, "i1");
    std::strcpy(u.client_info2, "i2");
    u.grant_time = 5;
    u.num_granted = 2;
    a.users.elems = {u};
    a.last = 0;
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    // The reply opens with the list's max (4) and its count (1), then each user's texts as count,
    // characters and NUL: "ann" ends at byte 9, "i1" at 14, a pad byte at 15, and "i2" at 20.
    // grant_time then fills 24 to 27 and num_granted 28 to 31.
    rpc_marshal_reply<ls_Get_Cur_Users_op>(w, a);
    const bytes b(pkt.body.begin(), pkt.body.begin() + std::ptrdiff_t(w.length()));
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(bytes(b.begin(), b.begin() + 10), (bytes{0, 4, 0, 1, 0, 3, 'a', 'n', 'n', 0}));
    EXPECT_EQ(bytes(b.begin() + 10, b.begin() + 21),
              (bytes{0, 2, 'i', '1', 0, 0, 0, 2, 'i', '2', 0}));
    EXPECT_EQ(b[27], 5);  // grant_time
    EXPECT_EQ(b[31], 2);  // num_granted
}

TEST(LicenseForms, TextsLongerThanDeclaredAreRefused)
{
    ls_Log_Msg_op::args a;
    std::memset(a.message, 'm', ls_message_chars);
    const bytes b = request_of<ls_Log_Msg_op>(a);
    ls_Log_Msg_op::args got;
    rpc_pkt_t pkt;
    pkt.body = b;
    pkt.hdr.len = std::uint16_t(b.size());
    pkt.hdr.drep = rpc::local_drep;
    // A receiver reports a bad form by faulting; catch_faults turns that into a status, status_ok
    // when no fault was raised.
    ASSERT_EQ(pfm::catch_faults([&] {
                  rpc_reader r(pkt);
                  rpc_unmarshal_request<ls_Log_Msg_op>(r, got);
              }),
              status_ok);
    EXPECT_EQ(std::string(got.message), std::string(ls_message_chars, 'm'));

    // One character more than a text may hold (the count is big-endian here).
    bytes longer = b;
    longer[16] = std::uint8_t((ls_message_chars + 1) >> 8);
    longer[17] = std::uint8_t(ls_message_chars + 1);
    // The extra 'm' keeps the packet as long as its count says, so the refusal comes from the
    // declared limit and not from running out of bytes.
    longer.insert(longer.begin() + 18, 'm');
    pkt.body = longer;
    pkt.hdr.len = std::uint16_t(longer.size());
    EXPECT_EQ(pfm::catch_faults([&] {
                  rpc_reader r(pkt);
                  rpc_unmarshal_request<ls_Log_Msg_op>(r, got);
              }),
              rpc_string_too_long);
}

}  // namespace
}  // namespace tally
