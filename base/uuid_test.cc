#include "base/uuid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/clock.h"

namespace tally {
namespace {

class Uuids : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/uuid_test.XXXXXX";
        dir_ = mkdtemp(templ);
        uuid::reset();
        uuid::set_last_uuid_path(dir_ + "/last_uuid");
    }
    void TearDown() override
    {
        clock::reset();
        uuid::reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
};

TEST_F(Uuids, TextForm)
{
    char text[uuid_text_size];
    uuid::encode(uuid::nil, text);
    EXPECT_STREQ(text, "000000000000.00.00.00.00.00.00.00.00");

    uuid_t u;
    status_t st;
    uuid::decode("333A22760000.0d.00.00.80.9c.00.00.00", u, st);
    ASSERT_EQ(st, status_ok);
    EXPECT_EQ(u.time_high, 0x333a2276u);
    EXPECT_EQ(u.family, 0x0d);
    EXPECT_EQ(u.host[3], 0x9c);
    EXPECT_EQ(uuid::string(u), "333a22760000.0d.00.00.80.9c.00.00.00");

    uuid::decode("333a22760000.0d.00.00.80.9c.00.00", u, st);  // nine fields
    EXPECT_EQ(st, 0xFFFFFFFFu);
}

TEST_F(Uuids, CompareAndHash)
{
    uuid_t a, b;
    status_t st;
    uuid::decode("36ce399d4000.0d.00.00.c3.66.00.00.05", a, st);
    b = a;
    b.host[6] = 0x01;
    EXPECT_EQ(uuid::cmp(a, b), 4);
    EXPECT_EQ(uuid::cmp(b, a), -4);
    EXPECT_EQ(uuid::cmp(a, a), 0);
    EXPECT_TRUE(uuid::equal(a, a));
    EXPECT_FALSE(uuid::equal(a, b));

    for (unsigned m : {1u, 7u, 64u, 65536u}) EXPECT_EQ(uuid::hash(uuid::nil, m), 0u);
    // x = 0x36ce399d ^ 0x40000000 ^ 0x0d0000c3 ^ 0x66000005; h = (x >> 16 ^ x) & 0xffff
    std::uint32_t x = 0x36ce399du ^ 0x40000000u ^ 0x0d0000c3u ^ 0x66000005u;
    EXPECT_EQ(uuid::hash(a, 1000), (((x >> 16) ^ x) & 0xFFFF) % 1000);
}

TEST_F(Uuids, SameClockUnitOrClockSetBackStillGivesNewUuids)
{
    clock::freeze({1700000000, 400});
    uuid_t first, second, third;
    uuid::gen(first);
    uuid::gen(second);
    EXPECT_EQ(second.time_high, first.time_high);
    EXPECT_EQ(second.time_low, first.time_low + 1);

    clock::advance(-3600);  // set back
    uuid::gen(third);
    EXPECT_EQ(third.time_low, second.time_low + 1);
    EXPECT_EQ(third.reserved, 0);
}

TEST_F(Uuids, TimeLowWrapsIntoTimeHigh)
{
    clock::freeze({1700000000, 4 * 0xFFFF});  // time low 0xffff
    uuid_t a, b;
    uuid::gen(a);
    ASSERT_EQ(a.time_low, 0xFFFF);
    uuid::gen(b);
    EXPECT_EQ(b.time_low, 0);
    EXPECT_EQ(b.time_high, a.time_high + 1);
}

TEST_F(Uuids, LastUuidFileIsSharedAndCreatedWorldWritable)
{
    clock::freeze({1700000000, 800});
    uuid_t a;
    uuid::gen(a);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/last_uuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_size, 16);

    uuid::reset();  // another process: only the file remembers a
    uuid::set_last_uuid_path(dir_ + "/last_uuid");
    uuid_t b;
    uuid::gen(b);
    EXPECT_EQ(b.time_low, a.time_low + 1);
}

TEST_F(Uuids, UnusableLastUuidFileFallsBackToTheProcess)
{
    // A link is not followed, a second name for a file is not trusted, and a missing
    // directory cannot hold the file: each time the process's own last UUID rules.
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/link").c_str()), 0);
    {
        std::ofstream(dir_ + "/file") << "0123456789abcdef";
    }
    ASSERT_EQ(link((dir_ + "/file").c_str(), (dir_ + "/hard").c_str()), 0);
    for (std::string path : {dir_ + "/link", dir_ + "/hard", dir_ + "/missing/last_uuid"}) {
        uuid::reset();
        uuid::set_last_uuid_path(path);
        clock::freeze({1700000000, 1200});
        uuid_t a, b;
        uuid::gen(a);
        uuid::gen(b);
        EXPECT_EQ(b.time_low, a.time_low + 1) << path;
    }
    EXPECT_NE(access((dir_ + "/target").c_str(), F_OK), 0);
    std::ifstream f(dir_ + "/file");
    std::string contents;
    f >> contents;
    EXPECT_EQ(contents, "0123456789abcdef");
}

// Any user may lock the shared file.  While another process holds the lock, UUIDs still come
// at once, from this process's own last one: the file is neither read nor written without
// the lock.  Once the lock is free the file counts again.
TEST_F(Uuids, ALockHeldByAnotherProcessNeitherStallsNorIsOverridden)
{
    const std::string file = dir_ + "/last_uuid";
    const clock_time now{1700000000, 400};
    clock::freeze({now.sec + 86400, now.usec});  // the file remembers a UUID a day ahead
    uuid_t ahead;
    uuid::gen(ahead);
    uuid::reset();
    uuid::set_last_uuid_path(file);
    clock::freeze(now);

    int held[2], done[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(held[0]);
        close(done[1]);
        const int fd = open(file.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        const char ok = 1;
        if (write(held[1], &ok, 1) != 1) _exit(1);
        // Held for 2 s at most, so that a generator that waits for the lock shows up as slow
        // rather than hanging the test.
        pollfd until{done[0], POLLIN, 0};
        poll(&until, 1, 2000);
        _exit(0);
    }
    close(held[1]);
    close(done[0]);
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);

    const auto start = std::chrono::steady_clock::now();
    uuid_t a, b, c;
    uuid::gen(a);
    uuid::gen(b);
    uuid::gen(c);
    const auto waited = std::chrono::steady_clock::now() - start;
    close(done[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    close(held[0]);

    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_LT(a.time_high, ahead.time_high);  // not taken from the file
    EXPECT_EQ(b.time_low, a.time_low + 1);
    EXPECT_EQ(c.time_low, b.time_low + 1);
    std::ifstream in(file, std::ios::binary);
    std::uint8_t stored[16] = {};
    in.read(reinterpret_cast<char*>(stored), sizeof stored);
    EXPECT_EQ(uuid::from_bytes(stored), ahead);  // not written either

    uuid_t after;
    uuid::gen(after);
    EXPECT_EQ(after.time_high, ahead.time_high);
    EXPECT_EQ(after.time_low, ahead.time_low + 1);
}

}  // namespace
}  // namespace tally
