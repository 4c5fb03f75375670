// tallyd killed with SIGKILL at random moments while several clients change it (licenses
// requested, checked in and released, uses taken from a use-once record; vendors and products
// added, renamed and deleted; the log cleaned up): after every restart each change the server
// acknowledged is in its database or among its grants, and its files are sound.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/harness/sandbox.h"

namespace tally::testing {
namespace {

using std::chrono::milliseconds;

constexpr int kills = 30;
constexpr int admin_clients = 2, license_clients = 2;
constexpr long use_once_stock = 1000000;  // the probe's seed

// What the clients were told, per key of the probe's lines: the value last acknowledged, and
// those asked for but not acknowledged (in flight when the server stopped, or refused).
struct expectation {
    std::string acked = "-";
    std::set<std::string> unsure;
};

class TallydKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandboxes_available()) GTEST_SKIP() << "needs root and namespaces";
        // Without a broker: a start after a kill would otherwise wait seconds on each entry
        // the killed server left with it, and the clients find the server by its port file.
        box_ = std::make_unique<sandbox>("tally-sbx", false);
        seed_ = std::random_device{}();
        RecordProperty("seed", std::to_string(seed_));
        std::printf("seed %u\n", seed_);
    }

    process start_tallyd()
    {
        run_options o;
        o.unset_env = {"TALLYD$ARGS"};
        return box_->start({TALLYD_PATH, "-v"}, o);
    }

    // Takes in the lines of a stopped client.
    void record(const std::string& out)
    {
        std::istringstream lines(out);
        std::string key, value;
        bool open = false;  // a "try" not yet acknowledged
        for (std::string line; std::getline(lines, line);) {
            if (line == "ack" && open) {
                ++acknowledged_;
                if (key.starts_with("u:"))
                    ++uses_acked_;
                else if (key != "g")
                    model_[key].acked = value;
                open = false;
                continue;
            }
            if (open) unsure(key, value);
            std::istringstream words(line);
            std::string verb;
            words >> verb >> key;
            std::getline(words >> std::ws, value);
            open = verb == "try";
        }
        if (open) unsure(key, value);
    }

    void unsure(const std::string& key, const std::string& value)
    {
        if (key.starts_with("u:"))
            ++uses_unsure_;
        else if (key != "g")
            model_[key].unsure.insert(value);
    }

    // Checks the database the restarted server holds, and the grants it serves, against
    // what was acknowledged, then takes what it holds as the truth from now on.
    void verify(const std::string& when, const std::string& port)
    {
        process grants = box_->start({KILL_PROBE_PATH, port, "users"});
        const int listed = grants.wait(std::chrono::seconds(30));
        ASSERT_EQ(listed, 0) << when << ": " << grants.out() << grants.err();
        process dump = box_->start({LICDB_DUMP_PATH, "db", "/var/tally/lic_db"});
        const int status = dump.wait(std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << when << ": the database is not sound: " << dump.err();
        const nlohmann::json db = nlohmann::json::parse(dump.out());
        std::map<std::string, std::string> found;  // key -> name
        std::istringstream holders(grants.out());
        for (std::string user; std::getline(holders, user);)
            if (user.starts_with("killer")) found["h:" + user.substr(6)] = "held";
        long stock = -1;
        for (const auto& v : db["vendors"]) {
            const std::string id = v["id"];
            found["v:" + id] = v["name"];
            for (const auto& r : v["records"]) {
                found["p:" + id + ":" + std::to_string(int(r["product"]))] = r["name"];
                if (r["product"] == 77) stock = r["licenses"];
            }
        }
        for (auto it = model_.begin(); it != model_.end();) {
            auto& [key, e] = *it;
            if (key.starts_with("p:") && !found.count("v:" + key.substr(2, key.rfind(':') - 2))) {
                it = model_.erase(it);  // its vendor is gone, and its products with it
                continue;
            }
            const auto f = found.find(key);
            const std::string actual = f == found.end() ? "-" : f->second;
            if (actual != e.acked && !e.unsure.count(actual)) {
                ++lost_;
                ADD_FAILURE() << when << ": " << key << " is \"" << actual << "\", acknowledged \""
                              << e.acked << "\"";
            }
            e = expectation{actual, {}};
            ++it;
        }
        const long consumed = use_once_stock - stock;
        if (consumed < uses_acked_ || consumed > uses_acked_ + uses_unsure_) {
            ++lost_;
            ADD_FAILURE() << when << ": " << consumed << " uses taken, " << uses_acked_
                          << " acknowledged and " << uses_unsure_ << " in flight";
        }
        uses_acked_ = consumed;
        uses_unsure_ = 0;

        std::string listing;
        box_->shell("ls /var/tally", &listing);
        for (const char* kept : {"lic_db.damaged", "lic_db.bak.damaged", "cur_db.damaged"})
            EXPECT_EQ(listing.find(kept), std::string::npos) << when << ": " << listing;
    }

    std::unique_ptr<sandbox> box_;
    unsigned seed_ = 0;
    std::map<std::string, expectation> model_;
    long uses_acked_ = 0, uses_unsure_ = 0;
    long acknowledged_ = 0, lost_ = 0;
};

TEST_F(TallydKill, NoAcknowledgedChangeIsLost)
{
    process seeding = box_->start({KILL_PROBE_PATH, "seed"});
    ASSERT_EQ(seeding.wait(), 0) << seeding.out() << seeding.err();

    std::mt19937 random(seed_);
    std::uniform_int_distribution<long> moment(100, 1500);
    int tag = 0;
    for (int round = 0; round <= kills; ++round) {
        const std::string when = "after kill " + std::to_string(round);
        process tallyd = start_tallyd();
        // A start after a kill asks the brokers about the entries the killed server left.
        ASSERT_TRUE(tallyd.wait_for_output("Listening...\n", std::chrono::seconds(60)))
            << when << ": " << tallyd.out() << tallyd.err();
        const std::string port = std::to_string(box_->tallyd_port());
        ASSERT_NO_FATAL_FAILURE(verify(when, port));
        if (round == kills) break;
        std::vector<process> clients;
        for (int k = 0; k < admin_clients + license_clients; ++k)
            clients.push_back(
                box_->start({KILL_PROBE_PATH, port, k < admin_clients ? "admin" : "license",
                             std::to_string(++tag)}));
        std::this_thread::sleep_for(milliseconds(moment(random)));
        tallyd.signal(SIGKILL);
        tallyd.wait();
        for (process& c : clients) {
            c.signal(SIGKILL);
            c.wait();
            record(c.out());
        }
    }
    std::printf("seed %u kills %d acknowledged %ld lost %ld\n", seed_, kills, acknowledged_, lost_);
    EXPECT_EQ(lost_, 0);
    EXPECT_GT(acknowledged_, kills * 10L);
}

}  // namespace
}  // namespace tally::testing
