/*
 * Checks that a vendor's stored public key survives restarts along with its vendor and is gone
 * once the vendor is deleted and its key forgotten. It also checks that no key is written for a
 * vendor id already taken, and that a damaged or malformed key file gives no key while start-up
 * still succeeds. SetUp starts the database through the LicdbTest fixture. Each test then adds
 * keyed vendors with add_keyed, stops, restarts or rewrites files in dir_, and checks the result
 * through has_key and vendor_key.
 */
#include "licdb/vendor_keys.h"

#include "tests/fixtures/licdb_fixture.h"

namespace tally::testing {
namespace {

stored_public_key key_of(std::uint8_t n)
{
    stored_public_key k;
    k.fill(n);
    return k;
}

v_hdr_t keyed_vendor(std::uint32_t n, const char* name, std::uint8_t key)
{
    v_hdr_t v = vendor_record(n, name);
    std::fill(std::begin(v.opaque), std::end(v.opaque), key);  // the key's mark
    return v;
}

class VendorKeys : public LicdbTest {
public:
    void SetUp() override
    {
        LicdbTest::SetUp();
        ASSERT_EQ(start(), status_ok);
    }

    void add_keyed(std::uint32_t n, std::uint8_t key)
    {
        status_t st;
        add_keyed_vendor(keyed_vendor(n, "Keyed", key), key_of(key), st);
        ASSERT_EQ(st, status_ok);
    }

    bool has_key(std::uint32_t n, std::uint8_t key)
    {
        const stored_public_key* k = vendor_key(vendor_uuid(n));
        // A missing key (null) counts as not having it; a present one must equal, byte for byte,
        // the key filled with `key`.
        return k != nullptr && *k == key_of(key);
    }
};

TEST_F(VendorKeys, AKeyLivesAsLongAsItsVendor)
{
    add_keyed(1, 0x11);
    add_keyed(2, 0x22);
    restart();
    EXPECT_TRUE(has_key(1, 0x11));
    EXPECT_TRUE(has_key(2, 0x22));

    status_t st;
    delete_vendor(vendor_uuid(1), st);
    ASSERT_EQ(st, status_ok);
    forget_vendor_key(vendor_uuid(1));
    restart();
    EXPECT_EQ(vendor_key(vendor_uuid(1)), nullptr);
    EXPECT_TRUE(has_key(2, 0x22));
    // Only vendor 2's entry is left, so the file holds the header and exactly one entry.
    EXPECT_EQ(read_file("vendor_keys").size(), vendor_keys_header_size + vendor_key_entry_size);
}

TEST_F(VendorKeys, ATakenIdWritesNoKey)
{
    add(vendor_record(1, "Plain"));
    status_t st;
    add_keyed_vendor(keyed_vendor(1, "Again", 0x11), key_of(0x11), st);
    EXPECT_EQ(st, ls_duplicate_vendor_id);
    EXPECT_EQ(vendor_key(vendor_uuid(1)), nullptr);
    // The refused add leaves no key file at all, not even an empty one.
    EXPECT_FALSE(exists("vendor_keys"));
}

// A damaged key file is kept aside and its backup read instead.
TEST_F(VendorKeys, ADamagedFileFallsBackToItsBackup)
{
    add_keyed(1, 0x11);
    add_keyed(2, 0x22);
    stop();
    bytes live = read_file("vendor_keys");
    // Flipping one bit of the last byte damages the live file, so start() has to read
    // vendor_keys.bak instead.
    live.back() ^= 1;
    write_file("vendor_keys", live);
    ASSERT_EQ(start(), status_ok);
    EXPECT_TRUE(has_key(1, 0x11));
    EXPECT_TRUE(has_key(2, 0x22));
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        kept |= e.path().filename().string().starts_with("vendor_keys.damaged.");
    EXPECT_TRUE(kept);
}

TEST_F(VendorKeys, FilesThatAreNotKeyFilesAreRefused)
{
    add_keyed(1, 0x11);
    stop();
    const bytes sound = read_file("vendor_keys");
    const struct {
        const char* what;
        bytes content;
    } cases[] = {
        {"empty", {}},
        {"short header", bytes(sound.begin(), sound.begin() + 10)},
        {"count beyond the file",
         [&] {
             bytes b = sound;
             // The case's name calls byte 11 a count: it is raised to 2 while the file holds one
             // entry.
             b[11] = 2;
             return b;
         }()},
        {"another mark",
         [&] {
             bytes b = sound;
             b[0] = 'X';
             return b;
         }()},
        {"a byte too many",
         [&] {
             bytes b = sound;
             b.push_back(0);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory and a freshly stored key, so no case sees
        // another's files.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        ASSERT_EQ(start(), status_ok);
        add_keyed(1, 0x11);
        stop();
        write_file("vendor_keys", c.content);
        // With the backup gone there is nothing to fall back on, so a refused file must leave
        // vendor 1 with no key.
        std::filesystem::remove(path("vendor_keys.bak"));
        ASSERT_EQ(start(), status_ok);
        EXPECT_EQ(vendor_key(vendor_uuid(1)), nullptr);
        stop();
    }
}

}  // namespace
}  // namespace tally::testing
