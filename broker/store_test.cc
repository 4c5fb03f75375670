/*
 * Tests the table file: a save then a load gives back the same entries in the same order, a
 * missing file loads as an empty table, each kind of damage is refused and the file moved aside,
 * earlier damaged copies keep their names, and a save that never reached its rename leaves the old
 * table. Each test works in its own temporary directory, made in SetUp and removed in TearDown.
 * loaded() loads `path` into a fresh table, so every check compares entries() order.
 */
#include "broker/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/record_codec.h"

namespace tally {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// n changes the three ids, the flags and the port (1000 + n), so entries built from different n
// have different keys and differ in every stored field.
held_entry entry(std::uint32_t n, const char* text = "server", broker_roles roles = role_any)
{
    held_entry held{{}, roles};
    lb_entry& e = held.entry;
    e.object = uuid_t{n, 1, 2, 0x0d, {1, 2, 3, 4, 5, 6, 7}};
    e.type = uuid_t{n + 1, 0, 0, 0x0d, {}};
    e.interface = uuid_t{n + 2, 0, 0, 0x0d, {}};
    e.flags = n;
    set_text(e.annotation, text);
    e.address = socket_inet_addr(0x7f000001, std::uint16_t(1000 + n));
    e.address_length = socket_addr_size;
    return held;
}

class BrokerStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir_template[] = "/tmp/broker_store_XXXXXX";
        // mkdtemp replaces the XXXXXX of the writable array in place; a null result means no
        // directory was made, and the test stops.
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/lb_table";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write_file(const std::string& name, const bytes& b)
    {
        // Writes the bytes as they are over any file there, so a test can plant damaged or partial
        // files that save_table would never write.
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    broker_table table_of(std::initializer_list<held_entry> entries)
    {
        broker_table t;
        // The insert status is checked so that a refused entry cannot make a later comparison pass
        // by accident.
        for (const held_entry& e : entries) EXPECT_EQ(t.insert(e.entry, e.roles), status_ok);
        return t;
    }
    std::vector<held_entry> loaded()
    {
        broker_table t;
        load_table(t, path);
        return t.entries();
    }

    std::string dir, path;
};

TEST_F(BrokerStore, RoundTripKeepsEveryFieldAndTheOrder)
{
    // Every field is pushed here: 64 'x' bytes with no terminator check that the annotation is
    // kept as bytes, and length 8 checks that a short address length comes back as written; the
    // roles differ per entry, so they are checked too.
    held_entry full = entry(7, "", role_glb);
    std::memset(full.entry.annotation, 'x', sizeof full.entry.annotation);  // no terminator
    full.entry.address_length = 8;
    const broker_table t = table_of({entry(3, "server", role_llb), full, entry(1, "")});
    ASSERT_TRUE(save_table(t, path));
    EXPECT_EQ(loaded(), t.entries());
    // After a good save the temporary file has been renamed over the path, so none is left.
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    ASSERT_TRUE(save_table(broker_table{}, path));  // an empty table is a sound file too
    EXPECT_TRUE(loaded().empty());
    // A table with no entries is the 24-byte header alone, with count 0.
    EXPECT_EQ(fs::file_size(path), broker_header_size);
}

TEST_F(BrokerStore, MissingFileIsAnEmptyTable)
{
    EXPECT_TRUE(loaded().empty());
    EXPECT_FALSE(fs::exists(path + ".damaged"));
}

// Sets one byte and makes the checksum right again: only the field's own check can refuse it.
void with_checksum(bytes& b, std::size_t at, std::uint8_t value)
{
    b[at] = value;
    // The checksum covers only the records after the 24-byte header; the loop stores it big-endian
    // in bytes 12 to 15, with i = 0 shifting by 24 to put the top byte at 12.
    const std::uint32_t sum = table_checksum({b.begin() + broker_header_size, b.end()});
    for (int i = 0; i < 4; ++i) b[12 + i] = std::uint8_t(sum >> (24 - 8 * i));
}

// Each damage is refused: the broker starts empty and the file is kept aside, with a line.
TEST_F(BrokerStore, DamagedFileIsNotTrusted)
{
    // Two entries make 24 + 2 * 140 = 304 bytes.
    const bytes good = encode_table({entry(1), entry(2)});
    const std::size_t first_record = broker_header_size;
    // Offsets follow the layout: byte 11 is the low byte of the count and byte 8 its high byte, so
    // 0xff gives a count far above the limit; first_record + 60 lies inside the annotation (52 to
    // 115) with a stale checksum; first_record + 139 is the low byte of the roles field, where 0
    // means no broker and 7 sets a bit outside role_any; first_record + 119 is the low byte of the
    // address length, and 17 exceeds the 16-byte address.
    struct {
        const char* name;
        std::function<void(bytes&)> damage;
    } cases[] = {
        {"empty", [](bytes& b) { b.clear(); }},
        {"header cut short", [](bytes& b) { b.resize(broker_header_size - 1); }},
        {"last record cut short", [](bytes& b) { b.pop_back(); }},
        {"a byte too many", [](bytes& b) { b.push_back(0); }},
        {"wrong mark", [](bytes& b) { b[7] = '2'; }},
        {"flipped annotation byte", [&](bytes& b) { b[first_record + 60] ^= 0x20; }},
        {"count says one", [](bytes& b) { b[11] = 1; }},
        {"count past the limit", [](bytes& b) { b[8] = 0xff; }},
        {"held by no broker", [&](bytes& b) { with_checksum(b, first_record + 139, 0); }},
        {"held by an unknown broker", [&](bytes& b) { with_checksum(b, first_record + 139, 7); }},
        {"address length past the address",
         [&](bytes& b) { with_checksum(b, first_record + 119, 17); }},
    };
    for (const auto& c : cases) {
        bytes b = good;
        c.damage(b);
        write_file(path, b);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(loaded().empty()) << c.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Damaged table " + path), std::string::npos) << c.name << ": " << out;
        // The file is moved aside, not copied.
        EXPECT_FALSE(fs::exists(path)) << c.name;
        EXPECT_TRUE(fs::exists(path + ".damaged")) << c.name;
        // The copy is removed so that the next case finds ".damaged" free again.
        fs::remove(path + ".damaged");
    }
}

TEST_F(BrokerStore, EarlierDamagedCopiesAreKept)
{
    // Three bytes are shorter than the header, so each round is refused; earlier copies stay, so
    // each round takes the next free name: ".damaged", then "-2", then "-3".
    for (const char* kept : {".damaged", ".damaged-2", ".damaged-3"}) {
        write_file(path, bytes(3, 0));
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(loaded().empty());
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(path + kept), std::string::npos);
        EXPECT_TRUE(fs::exists(path + kept));
    }
}

// A save stopped before its rename leaves the old table; once renamed, the new one.
TEST_F(BrokerStore, CrashBeforeRenameLeavesTheOldTable)
{
    const broker_table before = table_of({entry(1)});
    const broker_table after = table_of({entry(1), entry(2)});
    ASSERT_TRUE(save_table(before, path));

    const bytes next = encode_table(after.entries());
    // Load reads only `path`, so a temporary file cut off after none, half or all of its bytes
    // changes nothing.
    for (std::size_t written : {std::size_t(0), next.size() / 2, next.size()}) {
        write_file(path + ".tmp", bytes(next.begin(), next.begin() + std::ptrdiff_t(written)));
        EXPECT_EQ(loaded(), before.entries()) << written << " bytes of the new file written";
    }
    fs::rename(path + ".tmp", path);  // the rename happened, the directory sync did not
    EXPECT_EQ(loaded(), after.entries());

    write_file(path + ".tmp", bytes(5, 0xee));  // a leftover of a crash does not hurt a save
    ASSERT_TRUE(save_table(before, path));
    EXPECT_EQ(loaded(), before.entries());
}

TEST_F(BrokerStore, FailedSaveLeavesTheOldFile)
{
    ASSERT_TRUE(save_table(table_of({entry(1)}), path));
    // With a directory at the temporary name the file cannot be created; the save must fail with
    // its console line and leave entry(1) in the file.
    fs::create_directory(path + ".tmp");  // the temporary file cannot be made
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(save_table(table_of({entry(2)}), path));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Cannot create"), std::string::npos);
    EXPECT_EQ(loaded(), table_of({entry(1)}).entries());
}

}  // namespace
}  // namespace tally
