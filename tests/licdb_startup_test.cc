// tallyd's license database at start-up, on the real binary in sandboxes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <span>

#include "licdb/records.h"
#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

class TallydDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        umask(022);
        box_ = std::make_unique<sandbox>();
    }

    process start()
    {
        run_options options;
        options.unset_env = {"TALLYD$ARGS"};
        return box_->start({TALLYD_PATH, "-v"}, options);
    }

    // Starts tallyd, waits until it serves, and stops it.
    void start_and_stop()
    {
        process p = start();
        ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
        p.signal(SIGTERM);
        p.wait();
    }

    std::string file(const std::string& path)
    {
        std::string out;
        box_->shell("cat " + path, &out);
        return out;
    }

    bool exists(const std::string& path) { return box_->shell("test -e " + path) == 0; }

    // /var/tally apart from the log: each name with its kind and link target, and the sum of
    // each file.
    std::string files_state()
    {
        std::string out;
        box_->shell(
            "cd /var/tally && find . ! -name log_file -printf '%p %y %l\\n' | sort && "
            "find . -type f ! -name log_file -exec md5sum {} + | sort",
            &out);
        return out;
    }

    // The names of the copies kept aside in /var/tally, one a line.
    std::string kept_copies()
    {
        std::string out;
        box_->shell("ls /var/tally | grep '[.]damaged[.]'", &out);
        return out;
    }

    std::unique_ptr<sandbox> box_;
};

template <class R>
R record_at(const std::string& file, std::size_t offset)
{
    record_bytes<R> b;
    std::memcpy(b.data(), file.data() + offset, b.size());
    return decode_record<R>(b);
}

TEST_F(TallydDatabase, FirstStartCreatesItAndTheSecondValidatesIt)
{
    std::string listing;
    box_->shell("ls -A /var/tally", &listing);
    ASSERT_EQ(listing, "");
    start_and_stop();

    const std::string db = file("/var/tally/lic_db");
    ASSERT_EQ(db.size(), 48u + 72u + 176u);
    const auto header = record_at<db_header>(db, 0);
    EXPECT_EQ(header.version, 9);
    EXPECT_EQ(header.num_vendors, 1);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 48; ++i) sum = std::uint8_t(sum + std::uint8_t(db[i]));
    EXPECT_EQ(sum, 0);
    EXPECT_STREQ(record_at<v_hdr_t>(db, 48).vendor_name, "Marwick-Dunmore Tally Test");
    const auto product = record_at<prod_info_t>(db, 120);
    EXPECT_STREQ(product.prod_name, "Tally Test Product");
    EXPECT_EQ(product.prod_id, 4u);
    EXPECT_EQ(product.num_lics, 10000);

    EXPECT_EQ(file("/var/tally/lic_db.bak"), db);
    EXPECT_TRUE(exists("/var/tally/cur_db"));
    EXPECT_FALSE(exists("/var/tally/lic_db.tmp"));
    EXPECT_FALSE(exists("/var/tally/lic_db.new"));
    std::string modes;
    box_->shell("stat -c %a /var/tally/lic_db /var/tally/lic_db.bak /var/tally/cur_db", &modes);
    EXPECT_EQ(modes, "644\n644\n644\n");

    // The second start keeps the database (same identity, same bytes) and rewrites the
    // backup from it.
    ASSERT_EQ(box_->shell("printf spoiled > /var/tally/lic_db.bak"), 0);
    start_and_stop();
    EXPECT_EQ(file("/var/tally/lic_db"), db);
    EXPECT_EQ(file("/var/tally/lic_db.bak"), db);
}

TEST_F(TallydDatabase, NoSoundCopyStopsTheServer)
{
    ASSERT_EQ(box_->shell("head -c 300 /dev/zero | tr '\\0' x > /var/tally/lic_db"), 0);
    const std::string garbage = file("/var/tally/lic_db");
    process p = start();
    int status = p.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(p.out().find("Listening..."), std::string::npos);
    EXPECT_NE(p.out().find("Terminating...\n"), std::string::npos) << p.out();
    EXPECT_EQ(file("/var/tally/lic_db"), garbage);
}

// A symbolic link at any name of the database's files, whether it leads to a file or
// nowhere, stops the start with a message naming it, before anything is read, written,
// renamed or removed: where the link leads is not touched, nor made.
TEST_F(TallydDatabase, ALinkAtAnyNameOfTheDatabaseStopsTheStart)
{
    start_and_stop();  // a sound database, its backup and the usage file
    ASSERT_EQ(box_->shell("mkdir /tmp/sound && cp -a /var/tally/. /tmp/sound/"), 0);
    for (const char* name :
         {"lic_db", "lic_db.new", "lic_db.bak", "lic_db.tmp", "lic_db.wal", "cur_db"}) {
        for (const char* target : {"/tmp/target", "/tmp/nowhere"}) {
            SCOPED_TRACE(std::string(name) + " -> " + target);
            const std::string path = std::string("/var/tally/") + name;
            ASSERT_EQ(
                box_->shell("printf precious > /tmp/target && rm -rf /tmp/nowhere /var/tally/* && "
                            "cp -a /tmp/sound/. /var/tally/ && rm -f " +
                            path + " && ln -s " + target + " " + path),
                0);
            const std::string before = files_state();
            process p = start();
            const int status = p.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_NE(p.out().find("?(tallyd) " + path +
                                   " is not a regular file; the server does not use it\n"),
                      std::string::npos)
                << p.out();
            EXPECT_EQ(p.out().find("Listening..."), std::string::npos);
            EXPECT_EQ(files_state(), before);
            EXPECT_EQ(file("/tmp/target"), "precious");
            EXPECT_FALSE(exists("/tmp/nowhere"));
        }
    }
}

// A database too short to hold its header, with no backup to restore it from, is kept aside
// whole before a new one is made, and the console and the log name the copy.
TEST_F(TallydDatabase, AShortDatabaseWithoutBackupIsKeptAside)
{
    start_and_stop();
    for (int length : {0, 20}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(box_->shell("rm -f /var/tally/lic_db.bak /var/tally/*.damaged.* && truncate -s " +
                              std::to_string(length) +
                              " /var/tally/lic_db && cp /var/tally/lic_db /tmp/short"),
                  0);
        process p = start();
        ASSERT_TRUE(p.wait_for_output("Listening...\n")) << p.out() << p.err();
        p.signal(SIGTERM);
        p.wait();

        std::string kept = kept_copies();
        ASSERT_TRUE(std::regex_match(
            kept,
            std::regex(
                R"(cur_db\.damaged\.[0-9]{8}T[0-9]{6}\nlic_db\.damaged\.[0-9]{8}T[0-9]{6}\n)")))
            << kept;
        kept = kept.substr(kept.find("lic_db"));
        kept.pop_back();
        const std::string text = "Unusable license database kept as /var/tally/" + kept;
        EXPECT_EQ(file("/var/tally/" + kept), file("/tmp/short"));
        EXPECT_NE(p.out().find("?(tallyd) " + text + "\n"), std::string::npos) << p.out();
        EXPECT_NE(file("/var/tally/log_file").find(text), std::string::npos);
        EXPECT_EQ(file("/var/tally/lic_db").size(), 48u + 72u + 176u);
    }
}

}  // namespace
}  // namespace tally::testing
