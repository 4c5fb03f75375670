// The marshalling engine, driven the way the stubs of rpc/idl.h drive it: through operation
// declarations.
#include "rpc/marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/faults.h"
#include "rpc/idl.h"

namespace tally {
namespace {

// A record that travels field by field inside a varying array.
struct user_t {
    // Fixed 32-byte name buffer, sent as a string (see the rpc_wire specialisation below).
    char user_name[32];
    char client_info[32];
    std::uint32_t grant_time;
    std::int32_t num_granted;
    friend bool operator==(const user_t& a, const user_t& b)
    {
        // Names are compared only up to their terminator, so bytes after it do not affect the
        // element comparison in EXPECT_EQ on users.elems.
        return std::strcmp(a.user_name, b.user_name) == 0 &&
               std::strcmp(a.client_info, b.client_info) == 0 && a.grant_time == b.grant_time &&
               a.num_granted == b.num_granted;
    }
};

}  // namespace

// Describes user_t to the engine as a record of four fields: the two names as strings and the two
// integers as numbers. The varying array in sample_op moves each element through it.
template <>
struct rpc_wire<user_t>
    : rpc_record<rpc_field<&user_t::user_name, rpc_as_string>,
                 rpc_field<&user_t::client_info, rpc_as_string>, rpc_field<&user_t::grant_time>,
                 rpc_field<&user_t::num_granted>> {
};

namespace {

// One operation that carries every form the interfaces use.
struct sample_op {
    static constexpr std::uint16_t opnum = 5;
    static constexpr unsigned options = 0;
    // Holds both directions' fields; items decides which travel in the request, which in the
    // reply, and in what order.
    struct args {
        std::uint8_t kind = 0;
        char locking = 0;
        uuid_t vendor;
        std::uint16_t small = 0;
        char version[12] = {};
        std::uint32_t product = 0;
        char user_name[128] = {};
        char empty[16] = {};
        std::int32_t interval = 0;
        std::uint64_t id = 0;
        double client_time = 0;
        float ratio = 0;
        std::uint8_t opaque[5] = {};
        // A varying array of at most 8 records, carried both ways.
        rpc_varying<user_t, 8> users;
        double check_value = 0;    // in/out
        bool granted = false;      // out
        char annotation[82] = {};  // out
        status_t status = 0;       // out
    };
    using items =
        rpc_items<rpc_in<&args::kind>, rpc_in<&args::locking>, rpc_in<&args::vendor>,
                  rpc_in<&args::small>, rpc_in<&args::version>, rpc_in<&args::product>,
                  rpc_in<&args::user_name, rpc_as_string>, rpc_in<&args::empty, rpc_as_string>,
                  rpc_in<&args::interval>, rpc_in<&args::id>, rpc_in<&args::client_time>,
                  rpc_in<&args::ratio>, rpc_in<&args::opaque>, rpc_in_out<&args::users>,
                  rpc_in_out<&args::check_value>, rpc_out<&args::granted>,
                  rpc_out<&args::annotation>, rpc_out<&args::status>>;
};

// Values that test edge cases: a top-bit byte, a negative int, a full 64-bit id, a fractional
// negative double, a record with an empty name and an all-ones grant_time.
sample_op::args sample()
{
    sample_op::args a;
    a.kind = 0xFE;
    a.locking = 'L';
    a.vendor = {0x12345678, 0x9ABC, 0x0001, 2, {127, 0, 0, 1, 0, 0, 9}};
    a.small = 0xBEEF;
    std::strcpy(a.version, "1.2 (beta)~");
    a.product = 0xDEADBEEF;
    // Punctuation that must survive translation to and from EBCDIC for the peers labelled 0x01 and
    // 0x11.
    std::strcpy(a.user_name, "Jo [Admin] {ops} | ^_^ @host!");
    a.interval = -42;
    a.id = 0x0102030405060708ull;
    a.client_time = -1234.5625;
    a.ratio = 0.75f;
    // Raw bytes including 0x00, 0x80 and 0xFF, compared with memcmp after the trip.
    std::memcpy(a.opaque, "\x00\x80\xFF\x3F\x41", 5);
    a.users.max = 8;
    a.users.elems = {{"alice", "ws1", 100, 1}, {"", "ws2:tty", 0xFFFFFFFF, -3}};
    // A magnitude near the top of the double range, which uses the high exponent bytes.
    a.check_value = 3.0e300;
    return a;
}

// Compares only the fields a request carries; granted, annotation and status are out-only and are
// checked after the reply.
void expect_request_equal(const sample_op::args& a, const sample_op::args& b)
{
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.locking, b.locking);
    EXPECT_EQ(a.vendor, b.vendor);
    EXPECT_EQ(a.small, b.small);
    EXPECT_EQ(0, std::memcmp(a.version, b.version, sizeof a.version));
    EXPECT_EQ(a.product, b.product);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.empty, b.empty);
    EXPECT_EQ(a.interval, b.interval);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.client_time, b.client_time);
    EXPECT_EQ(a.ratio, b.ratio);
    EXPECT_EQ(0, std::memcmp(a.opaque, b.opaque, sizeof a.opaque));
    EXPECT_EQ(a.users.max, b.users.max);
    EXPECT_EQ(a.users.elems, b.users.elems);
    EXPECT_EQ(a.check_value, b.check_value);
}

class EveryRepresentation : public ::testing::TestWithParam<rpc_drep_t> {};

// A peer of each representation writes the request; this host reads it back intact, and
// its reply read by the peer's rules comes back intact too.
TEST_P(EveryRepresentation, RequestAndReplyRoundTrip)
{
    // The writer writes in the peer's representation, with rpc_in_args_too_big as its fault status
    // if the body passes the call ceiling.
    const rpc_drep_t peer = GetParam();
    const sample_op::args sent = sample();
    rpc_pkt_t request;
    request.body.resize(rpc_max_body_size);
    rpc_writer w(request, peer, rpc_in_args_too_big);
    rpc_marshal_request<sample_op>(w, sent);
    w.finish();
    // The packet is labelled with the peer's representation so the reader converts from the peer's
    // rules back to local ones.
    request.hdr.drep = peer;

    sample_op::args got;
    // The reader signals errors by faulting, so catch_faults turns a fault into a status;
    // status_ok means none occurred.
    ASSERT_EQ(pfm::catch_faults([&] {
                  rpc_reader r(request);
                  rpc_unmarshal_request<sample_op>(r, got);
                  // Zero remaining means the reader consumed exactly what the writer produced.
                  EXPECT_EQ(r.remaining(), 0u);
              }),
              status_ok);
    expect_request_equal(sent, got);

    // Stands in for the manager: it fills the out items before the reply is written.
    got.granted = true;
    std::strcpy(got.annotation, "site license");
    got.status = ls_not_enough_licenses;
    rpc_pkt_t reply;
    rpc_writer out(reply, peer);
    rpc_marshal_reply<sample_op>(out, got);
    out.finish();
    reply.hdr.drep = peer;
    // Starts from the request's values, as a client's own args would, so the reply only has to
    // overwrite the in/out and out fields.
    sample_op::args back = sent;
    rpc_reader r(reply);
    rpc_unmarshal_reply<sample_op>(r, back);
    EXPECT_EQ(back.users.elems, sent.users.elems);
    EXPECT_TRUE(back.granted);
    EXPECT_STREQ(back.annotation, "site license");
    EXPECT_EQ(back.status, ls_not_enough_licenses);
}

// The four labels cover big and little integers with ASCII and EBCDIC characters: 0x00, 0x10
// (little), 0x01 (EBCDIC) and 0x11 (both).
INSTANTIATE_TEST_SUITE_P(Engine, EveryRepresentation,
                         ::testing::Values(rpc_drep_t{0x00, 0, {0, 0}}, rpc_drep_t{0x10, 0, {0, 0}},
                                           rpc_drep_t{0x01, 0, {0, 0}},
                                           rpc_drep_t{0x11, 0, {0, 0}}));

// Runs fill on a fresh writer and returns exactly the hdr.len bytes it produced.
std::vector<std::uint8_t> written(rpc_drep_t drep, void (*fill)(rpc_writer&))
{
    rpc_pkt_t pkt;
    rpc_writer w(pkt, drep);
    fill(w);
    w.finish();
    return {pkt.body.begin(), pkt.body.begin() + pkt.hdr.len};
}

// Each item is aligned to its own size. The u8 is at 0, a pad byte at 1, the u16 at 2, the u32 at
// 4 and the double at 8. A string is a u16 length without the terminator, then its characters,
// then a zero. The varying header is the maximum then the count, both u16.
TEST(Engine, AlignmentPaddingAndByteOrderOnTheWire)
{
    auto fill = [](rpc_writer& w) {
        w.put_u8(1);
        w.put_u16(0x0203);
        w.put_u32(0x04050607);
        w.put_double(1.0);
        w.put_string("ab", 10);
        w.put_string("", 10);
        w.put_varying_header(4, 1);
        w.put_chars("A", 1);
    };
    const std::vector<std::uint8_t> big = {
        1,    0,    2,   3,   4,  5, 6, 7,  // u8 pad u16 u32
        0x3F, 0xF0, 0,   0,   0,  0, 0, 0,  // double on 8
        0,    2,    'a', 'b', 0,            // string
        0,    0,    0,   0,   0,            // pad, empty string (length 0, a zero), pad
        0,    4,    0,   1,   'A'};         // varying counts, one character
    // The local representation writes big-endian ASCII.
    EXPECT_EQ(written(rpc::local_drep, fill), big);
    const std::vector<std::uint8_t> little_ebcdic = {1, 0, 3, 2,    7,    6, 5, 4,    0,    0, 0,
                                                     0, 0, 0, 0xF0, 0x3F, 2, 0, 0x81, 0x82, 0, 0,
                                                     0, 0, 0, 0,    4,    0, 1, 0,    0xC1};
    // Integers are reversed and characters translated: 'a' and 'b' become 0x81 and 0x82, and 'A'
    // becomes 0xC1.
    EXPECT_EQ(written({0x11, 0, {0, 0}}, fill), little_ebcdic);
}

TEST(Engine, DeclaredLimitsFault)
{
    rpc_pkt_t pkt;
    rpc_writer w(pkt);
    // A length of 128 exceeds the declared maximum of 127.
    EXPECT_EQ(pfm::catch_faults([&] { w.put_string(std::string(128, 'x'), 127); }),
              rpc_string_too_long);
    // A count of 3 exceeds the maximum of 2.
    EXPECT_EQ(pfm::catch_faults([&] { w.put_varying_header(2, 3); }), kva_invalid_bound);

    // Received: a string longer than the receiving buffer, counts beyond the maximum or
    // beyond what the receiver holds.
    const auto body = written(rpc::local_drep, [](rpc_writer& w) { w.put_string("abcd", 4); });
    char small[4];
    rpc_reader r(body.data(), body.size(), rpc::local_drep);
    EXPECT_EQ(pfm::catch_faults([&] { r.get_string(small, sizeof small); }), rpc_string_too_long);
    // Each array is a bare big-endian header (maximum, count) with no elements after it. {2, 3}
    // has a count above the maximum; {100, 9} exceeds the 8 the receiver holds. Getting
    // kva_invalid_bound rather than rpc_bad_pkt shows the bound check comes before any element is
    // read.
    for (auto counts : {std::pair{2, 3}, std::pair{100, 9}}) {
        const std::uint8_t bytes[] = {0, std::uint8_t(counts.first), 0,
                                      std::uint8_t(counts.second)};
        rpc_reader v(bytes, sizeof bytes, rpc::local_drep);
        rpc_varying<user_t, 8> users;
        EXPECT_EQ(pfm::catch_faults([&] { rpc_wire<rpc_varying<user_t, 8>>::get(v, users); }),
                  kva_invalid_bound);
    }
}

TEST(Engine, EveryTruncationOfABodyFaultsInsteadOfReadingPastIt)
{
    rpc_pkt_t request;
    rpc_writer w(request);
    rpc_marshal_request<sample_op>(w, sample());
    w.finish();
    // Every prefix shorter than the full body, including the empty one, must fault with
    // rpc_bad_pkt.
    for (std::size_t cut = 0; cut < request.hdr.len; ++cut) {
        // A copy of exactly `cut` bytes, so that the sanitizer sees any read beyond it.
        std::vector<std::uint8_t> body(request.body.begin(), request.body.begin() + cut);
        sample_op::args got;
        rpc_reader r(body.data(), body.size(), rpc::local_drep);
        EXPECT_EQ(pfm::catch_faults([&] { rpc_unmarshal_request<sample_op>(r, got); }), rpc_bad_pkt)
            << cut;
    }
}

TEST(Engine, BodiesGrowPastOnePacketUpToTheCeiling)
{
    rpc_pkt_t pkt;
    // The buffer starts at one packet's body, 944 bytes, so two 1000-byte chunks force it to grow.
    pkt.body.resize(rpc_max_body_size);
    rpc_writer w(pkt);
    const std::string chunk(1000, 'z');
    w.put_chars(chunk.data(), chunk.size());
    w.put_chars(chunk.data(), chunk.size());
    w.finish();
    EXPECT_TRUE(w.grew());
    EXPECT_EQ(pkt.hdr.len, 2000);
    EXPECT_GE(pkt.body.size(), 2000u);

    rpc_pkt_t huge;
    rpc_writer h(huge, rpc::local_drep, rpc_in_args_too_big);
    // A body of exactly rpc_max_call_body bytes is accepted; one more byte faults with the status
    // given at construction.
    const std::string block(rpc_max_call_body, 'q');
    EXPECT_EQ(pfm::catch_faults([&] { h.put_bytes(block.data(), block.size()); }), status_ok);
    EXPECT_EQ(pfm::catch_faults([&] { h.put_u8(0); }), rpc_in_args_too_big);
}

struct release_op {
    static constexpr std::uint16_t opnum = 9;
    struct args {
        uuid_t vendor;
        char version[12] = {};
        double client_time = 0;
        std::uint64_t trans_id = 0;
        status_t status = 0;
    };
    using items =
        rpc_items<rpc_in<&args::vendor>, rpc_in<&args::version>, rpc_in_out<&args::client_time>,
                  rpc_in<&args::trans_id>, rpc_out<&args::status>>;
};

// The manager sees the arguments that came in, and only the out and in/out items travel back.
void release(handle_t h, release_op::args& a)
{
    // Null because the thunk below is called with a null handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(a.vendor.time_high, 77u);
    EXPECT_STREQ(a.version, "2.0");
    EXPECT_EQ(a.client_time, 10.5);
    EXPECT_EQ(a.trans_id, 99u);
    // Only these two changes may travel back, since they are the in/out and out items.
    a.client_time = 42.25;
    a.status = ls_no_active_license;
}

TEST(Engine, ADeclaredOperationFromClientStubToManagerAndBack)
{
    release_op::args call;
    call.vendor.time_high = 77;
    std::strcpy(call.version, "2.0");
    call.client_time = 10.5;
    call.trans_id = 99;
    rpc_pkt_t request;
    rpc_writer cw(request, rpc::local_drep, rpc_in_args_too_big);
    rpc_marshal_request<release_op>(cw, call);
    cw.finish();
    // Vendor takes 16 bytes and version 12, ending at 28. Four pad bytes align client_time to 32,
    // and then client_time and trans_id add 8 each: 48.
    EXPECT_EQ(request.hdr.len, 16 + 12 + 4 + 8 + 8);

    release_op::args served;
    rpc_reader sr(request);
    rpc_unmarshal_request<release_op>(sr, served);
    // Calls release with the handle and the typed args behind the untyped pointer.
    rpc_mgr<release_op, &release>::thunk(nullptr, &served);
    rpc_pkt_t reply;
    // This is possible because served already holds its own copies of the request values.
    reply.body = std::move(request.body);  // the reply may be written over the request
    rpc_writer sw(reply);
    rpc_marshal_reply<release_op>(sw, served);
    sw.finish();
    // client_time takes 8 bytes and status 4; vendor, version and trans_id are not sent back.
    EXPECT_EQ(reply.hdr.len, 12);

    rpc_reader cr(reply);
    // Only client_time and status are overwritten in call.
    rpc_unmarshal_reply<release_op>(cr, call);
    EXPECT_EQ(call.client_time, 42.25);
    EXPECT_EQ(call.status, ls_no_active_license);
}

}  // namespace
}  // namespace tally
