// Layout of every record body against the log's format tables, and the bounded reader.
#include "log/log_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tally {
namespace {

// Read by hand, independently of the codec.
std::uint32_t be32(const std::uint8_t* p)
{
    // Big-endian values are assembled byte by byte, so the tests do not depend on be_reader.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
// A fixed-width text ends at its first NUL or, when full, at width bytes, as the 32-'v' vendor
// name below shows.
std::string field(const std::uint8_t* p, std::size_t width)
{
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), width));
}
bool same_bytes(const std::uint8_t* p, const uuid_t& id)
{
    return std::memcmp(p, uuid::bytes(id).data(), 16) == 0;
}

// The sixteen characters serve as the UUID's raw bytes, so same_bytes can compare them directly.
const uuid_t client = uuid::from_bytes(reinterpret_cast<const std::uint8_t*>("0123456789abcdef"));

license_fields sample_license()
{
    // The final -3 is checked as its two's-complement u32, 0xFFFFFFFD, at offset 180.
    return {"Corvid",   0x01020304, "Spreadsheet", 0x5F000001, "ada",
            "host-one", "host-two", "2.1a",        -3};
}

// Encodes a body, checks its prefix, and hands back the body's bytes; the body must also
// read back as it was written.
std::vector<std::uint8_t> body_of(std::uint16_t kind, const log_body& body, std::size_t length)
{
    // Besides the layout, each call checks the round trip: decoding the encoded body must equal
    // the input, so a field lost or misplaced in either direction fails.
    std::vector<std::uint8_t> record = log_record_bytes(kind, body);
    EXPECT_EQ(record.size(), 4 + length);
    EXPECT_EQ(be16(&record[0]), kind);
    EXPECT_EQ(be16(&record[2]), length);
    log_body decoded;
    EXPECT_TRUE(decode_log_body(kind, record.data() + 4, record.size() - 4, decoded));
    EXPECT_TRUE(decoded == body) << "kind " << kind;
    return {record.begin() + 4, record.end()};
}

void expect_license_part(const std::uint8_t* b)
{
    // The license part is 184 bytes: five 32-byte texts and two u32s, then a 12-byte version at
    // 168 and a signed word at 180.
    EXPECT_EQ(field(b + 0, 32), "Corvid");
    EXPECT_EQ(be32(b + 32), 0x01020304u);
    EXPECT_EQ(field(b + 36, 32), "Spreadsheet");
    EXPECT_EQ(be32(b + 68), 0x5F000001u);
    EXPECT_EQ(field(b + 72, 32), "ada");
    EXPECT_EQ(field(b + 104, 32), "host-one");
    EXPECT_EQ(field(b + 136, 32), "host-two");
    EXPECT_EQ(field(b + 168, 12), "2.1a");
    EXPECT_EQ(be32(b + 180), 0xFFFFFFFDu);
}

TEST(LogRecordLayout, LicenseKinds)
{
    // 204 = 184 of license part + 4 of error code + 16 of client UUID.
    auto e = body_of(1, error_body{sample_license(), 0x1D010009, client}, 204);
    expect_license_part(e.data());
    EXPECT_EQ(be32(&e[184]), 0x1D010009u);
    EXPECT_TRUE(same_bytes(&e[188], client));

    // 1.5 as an IEEE-754 double, most significant byte first: 3F F8 00 ...
    auto a = body_of(2, action_body{sample_license(), 1.5, "note", 13, client}, 248);
    expect_license_part(a.data());
    EXPECT_EQ(be32(&a[184]), 0x3FF80000u);
    EXPECT_EQ(be32(&a[188]), 0u);
    EXPECT_EQ(field(&a[192], 32), "note");
    EXPECT_EQ(be32(&a[224]), 13u);
    EXPECT_TRUE(same_bytes(&a[228], client));
    EXPECT_EQ(be32(&a[244]), 0u);

    // 208 = 184 + 8 for the double + 16 for the UUID, which starts at 192 right after the double.
    auto t = body_of(3, lic_to_body{sample_license(), 1.5, client}, 208);
    expect_license_part(t.data());
    EXPECT_EQ(be32(&t[184]), 0x3FF80000u);
    EXPECT_TRUE(same_bytes(&t[192], client));
}

TEST(LogRecordLayout, StampMessageAndFatalKinds)
{
    // Kinds 4 and 5 have bodies of only the four-byte time stamp.
    for (std::uint16_t kind : {4, 5}) EXPECT_EQ(be32(body_of(kind, stamp_body{77}, 4).data()), 77u);

    // 6 + vendor-name length + text length, with no terminating NULs.
    auto m = body_of(6, message_body{88, "Corvid", "abc"}, 15);
    EXPECT_EQ(be32(&m[0]), 88u);
    EXPECT_EQ(be16(&m[4]), 6u);
    EXPECT_EQ(std::string(m.begin() + 6, m.end()), "Corvidabc");

    // 16 = 4 of stamp + the 12 characters of the text.
    auto f = body_of(7, fatal_body{99, "disk on fire"}, 16);
    EXPECT_EQ(be32(&f[0]), 99u);
    EXPECT_EQ(std::string(f.begin() + 4, f.end()), "disk on fire");
}

TEST(LogRecordLayout, DatabaseChangeKinds)
{
    for (std::uint16_t kind : {8, 9}) {
        // 44 = 4 of stamp + 8 unnamed bytes + the 32-byte name at 12.
        auto v = body_of(kind, vendor_body{11, "Corvid"}, 44);
        EXPECT_EQ(be32(&v[0]), 11u);
        EXPECT_EQ(field(&v[12], 32), "Corvid");
    }

    auto r = body_of(10, vendor_renamed_body{12, "Corvid", "Raven"}, 76);
    EXPECT_EQ(field(&r[12], 32), "Corvid");
    EXPECT_EQ(field(&r[44], 32), "Raven");

    // 112 = the 12-byte head, three 32-byte names and the u32 at 108.
    auto pr = body_of(13, product_renamed_body{13, "Corvid", "Old", "New", 42}, 112);
    EXPECT_EQ(be32(&pr[0]), 13u);
    EXPECT_EQ(field(&pr[12], 32), "Corvid");
    EXPECT_EQ(field(&pr[44], 32), "Old");
    EXPECT_EQ(field(&pr[76], 32), "New");
    EXPECT_EQ(be32(&pr[108]), 42u);

    const product_body product{14, 5, 2, "Corvid", "Sheet", "1.0", 42, 10, 100, 200, 300};
    // 108 = three u32s, two 32-byte names and a 12-byte version up to 88, then five u32s.
    auto p = body_of(14, product, 108);
    const std::uint32_t at[] = {0, 4, 8, 88, 92, 96, 100, 104};
    const std::uint32_t want[] = {14, 5, 2, 42, 10, 100, 200, 300};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(be32(&p[at[i]]), want[i]) << "offset " << at[i];
    EXPECT_EQ(field(&p[12], 32), "Corvid");
    EXPECT_EQ(field(&p[44], 32), "Sheet");
    EXPECT_EQ(field(&p[76], 12), "1.0");

    // The reserved kinds read like a product change.
    log_body decoded;
    ASSERT_TRUE(decode_log_body(11, p.data(), p.size(), decoded));
    EXPECT_TRUE((decoded == log_body{product}));
}

// Bytes that no field names (4..11 of kinds 8, 9, 10 and 13, the action's last word) are
// written as zero and, when another writer filled them, read and written back as they were.
TEST(LogRecordLayout, UnnamedBytesAreKeptAsRead)
{
    const struct {
        std::uint16_t kind;
        log_body body;
        std::size_t length, unnamed_at, unnamed_size;
    } cases[] = {
        {2, action_body{sample_license(), 1.5, "note", 13, client}, 248, 244, 4},
        {8, vendor_body{11, "Corvid"}, 44, 4, 8},
        {9, vendor_body{11, "Corvid"}, 44, 4, 8},
        {10, vendor_renamed_body{12, "Corvid", "Raven"}, 76, 4, 8},
        {13, product_renamed_body{13, "Corvid", "Old", "New", 42}, 112, 4, 8},
    };
    for (const auto& c : cases) {
        // body_of has already round-tripped the record; the zero check comes first, then the bytes
        // get a recognizable pattern, so a re-encode that zeroed them would differ.
        std::vector<std::uint8_t> b = body_of(c.kind, c.body, c.length);
        for (std::size_t i = 0; i < c.unnamed_size; ++i) {
            EXPECT_EQ(b[c.unnamed_at + i], 0) << "kind " << c.kind;
            b[c.unnamed_at + i] = std::uint8_t(0xA0 + i);
        }
        log_body decoded;
        ASSERT_TRUE(decode_log_body(c.kind, b.data(), b.size(), decoded));
        // Decoding and re-encoding must give back the altered bytes exactly.
        const std::vector<std::uint8_t> again = log_record_bytes(c.kind, decoded);
        EXPECT_EQ(std::vector<std::uint8_t>(again.begin() + 4, again.end()), b)
            << "kind " << c.kind;
    }
}

TEST(LogRecordLayout, LongTextsAreCutToTheirFields)
{
    const std::string long_name(40, 'n');
    auto b = body_of(8, vendor_body{1, std::string(32, 'v')}, 44);  // a full field keeps all 32
    EXPECT_EQ(field(&b[12], 32), std::string(32, 'v'));

    // A 40-character name is cut to the field's 32 bytes, and the record keeps its fixed 44-byte
    // body.
    std::vector<std::uint8_t> record = log_record_bytes(8, vendor_body{1, long_name});
    ASSERT_EQ(record.size(), 4u + 44);
    log_body decoded;
    ASSERT_TRUE(decode_log_body(8, record.data() + 4, 44, decoded));
    EXPECT_EQ(std::get<vendor_body>(decoded).vendor_name, std::string(32, 'n'));

    // A message never outgrows the largest body the reader accepts.
    record = log_record_bytes(6, message_body{1, "Corvid", std::string(40000, 'x')});
    // The length word reaches 0x7FFF and goes no higher, and the text gets that less 12: 6 of head
    // and 6 of Corvid.
    EXPECT_EQ(be16(&record[2]), 0x7FFFu);
    ASSERT_TRUE(decode_log_body(6, record.data() + 4, record.size() - 4, decoded));
    EXPECT_EQ(std::get<message_body>(decoded).text.size(), 0x7FFFu - 12);
}

TEST(LogRecordLayout, ARecordDecodedOverOneOfItsKindKeepsNothingOfIt)
{
    // Every field of the action is set, reserved included, so decoding an empty action over it
    // shows that none of them lingers.
    action_body full;
    full.lic = sample_license();
    full.trans_id = 7;
    full.client_text = std::string(32, 't');
    full.action = 3;
    full.client = client;
    full.reserved = 9;
    product_body product;
    product.vendor_name = std::string(32, 'v');
    product.version = "9.9";
    product.num_lics = 5;
    const struct {
        std::uint16_t kind;
        log_body before, after;
    } cases[] = {
        {2, full, action_body{}},
        {2, action_body{}, full},
        {14, product, product_body{}},
    };
    // decoded starts as before, so decode reuses the alternative in place; the result must still
    // equal after, field for field.
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> record = log_record_bytes(c.kind, c.after);
        log_body decoded = c.before;
        ASSERT_TRUE(decode_log_body(c.kind, record.data() + 4, record.size() - 4, decoded));
        EXPECT_TRUE(decoded == c.after) << "kind " << c.kind;
    }
}

// --- reader -----------------------------------------------------------------------------

class LogReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own directory, which TearDown removes whole.
        std::string pattern = ::testing::TempDir() + "log_reader_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/log";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_file(const std::vector<std::uint8_t>& bytes)
    {
        // O_TRUNC lets one test write several files in turn at the same path.
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }

    // Reads from offset 0 to the end or the first failure: the kinds read and the status.
    std::vector<std::uint16_t> read_kinds(status_t& status, int flags = O_RDONLY)
    {
        // Reading starts at offset 0 because these files have no format mark, and the reader does
        // not look for one.
        int fd = open(path_.c_str(), flags | O_CLOEXEC);
        std::vector<std::uint16_t> kinds;
        std::int64_t offset = 0;
        log_record record;
        while (read_log_record(fd, offset, record, status)) kinds.push_back(record.kind);
        close(fd);
        return kinds;
    }

    std::string dir_, path_;
};

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only a prefix and body_bytes zeros. length may claim more than body_bytes, which makes a record
// that the file cuts off.
std::vector<std::uint8_t> raw(std::uint16_t kind, std::uint16_t length, std::size_t body_bytes)
{
    std::vector<std::uint8_t> r(4 + body_bytes, 0);
    r[0] = std::uint8_t(kind >> 8);
    r[1] = std::uint8_t(kind);
    r[2] = std::uint8_t(length >> 8);
    r[3] = std::uint8_t(length);
    return r;
}

TEST_F(LogReader, ReadsEveryRecordThenStopsCleanly)
{
    // The start record takes 8 bytes and the unknown raw record 14, so the message starts at 22.
    const auto start = log_record_bytes(5, stamp_body{1});
    const auto msg = log_record_bytes(6, message_body{2, "Corvid", "abc"});
    // A kind this server does not know is passed over by its length.
    write_file(start + raw(20, 10, 10) + msg);
    status_t status = 1;
    EXPECT_EQ(read_kinds(status), (std::vector<std::uint16_t>{5, 20, 6}));
    EXPECT_EQ(status, status_ok);

    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // Starting at 8 + 14 skips straight to the message, so a read from the middle of a file needs
    // only a record boundary.
    std::int64_t offset = 8 + 14;
    log_record record;
    ASSERT_TRUE(read_log_record(fd, offset, record, status));
    close(fd);
    EXPECT_EQ(offset, std::int64_t(8 + 14 + msg.size()));
    EXPECT_TRUE((record.fields == log_body{message_body{2, "Corvid", "abc"}}));
    // The reader kept the stored body, so the record's bytes come back exactly as written.
    EXPECT_EQ(log_record_bytes(record), msg);
    EXPECT_EQ(log_time_stamp(record.fields), std::optional<time_stamp_t>(2));
}

TEST_F(LogReader, DamagedRecordsEndTheReadAsInvalidData)
{
    const auto good = log_record_bytes(4, stamp_body{1});
    // A message whose vendor-name length runs past its body.
    auto bad_message = raw(6, 8, 8);
    bad_message[4 + 5] = 3;
    const struct {
        const char* what;
        std::vector<std::uint8_t> tail;
    } cases[] = {
        {"action longer than its kind", raw(2, 400, 400)},
        {"action shorter than its kind", raw(2, 100, 100)},
        {"start record of 8 bytes", raw(5, 8, 8)},
        {"zero length", raw(4, 0, 0)},
        {"length beyond a signed 16-bit", raw(20, 0x8000, 0x8000)},
        {"message without room for its head", raw(6, 5, 5)},
        {"message name past its body", bad_message},
        {"fatal error without a time stamp", raw(7, 3, 3)},
        {"body cut off by the end of the file", raw(1, 204, 100)},
        {"prefix cut off by the end of the file", {0, 5}},
    };
    // Each case follows one good 8-byte record, so the read must return that record and then stop
    // with ls_log_invalid at the damage. An action needs 248 bytes, a start record 4, a message at
    // least 6 and a fatal body at least 4. A zero length and 0x8000 fail before fits is asked, and
    // the last two cases run out of file in the body or in the prefix.
    for (const auto& c : cases) {
        write_file(good + c.tail);
        status_t status = 0;
        EXPECT_EQ(read_kinds(status), std::vector<std::uint16_t>{4}) << c.what;
        EXPECT_EQ(status, ls_log_invalid) << c.what;
    }
}

// Records read a block at a time are those read one by one, across every block boundary,
// up to a record that the end of the file cuts off.
TEST_F(LogReader, ABlockReaderReadsWhatTheSingleReaderReads)
{
    std::vector<std::uint8_t> log;
    for (std::uint32_t i = 0; i < 3000; ++i)
        log = log + log_record_bytes(6, message_body{i, "Corvid", std::string(i % 300, 'm')});
    const std::size_t whole = log.size();
    // The trailing raw record claims 204 bytes but holds 100, so both ways of reading end there
    // with ls_log_invalid.
    write_file(log + raw(1, 204, 100));

    status_t status = 0;
    const std::vector<std::uint16_t> singly = read_kinds(status);
    ASSERT_EQ(singly.size(), 3000u);
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    log_reader reader(fd, 0);
    log_record record;
    std::uint32_t n = 0;
    while (reader.next(record, status)) {
        const auto* m = std::get_if<message_body>(&record.fields);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->time_stamp, n);
        EXPECT_EQ(m->text.size(), n % 300);
        ++n;
    }
    close(fd);
    EXPECT_EQ(n, 3000u);
    EXPECT_EQ(status, ls_log_invalid);
    // The failed record leaves offset at its start, right after the 3000 good ones.
    EXPECT_EQ(reader.offset(), std::int64_t(whole));
}

TEST_F(LogReader, AFailingReadIsBadIo)
{
    write_file(log_record_bytes(4, stamp_body{1}));
    status_t status = 0;
    // Reading a descriptor open only for writing fails, and that failure must come out as
    // ls_bad_io rather than as the end of the file.
    EXPECT_TRUE(read_kinds(status, O_WRONLY).empty());
    EXPECT_EQ(status, ls_bad_io);
}

}  // namespace
}  // namespace tally
