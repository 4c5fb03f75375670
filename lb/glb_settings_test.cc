/*
 * Tests read_glb_environment on literal texts, the object and site files on files written to a
 * per-process temporary directory, and glb_site_list on both texts and files. GlbFiles' TearDown
 * restores the fixed paths, so a test that points glb_files elsewhere leaves no such setting
 * behind.
 */
#include "lb/glb_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "idl/lb.h"

namespace tally {
namespace {

// Two well-formed 36-character ids.
const char* const llb_text = "333b33c30000.0d.00.00.87.84.00.00.00";
const char* const glb_text = "333b2e690000.0d.00.00.87.84.00.00.00";

std::vector<std::string> texts_of(const std::vector<uuid_t>& ids)
{
    std::vector<std::string> texts;
    for (const uuid_t& id : ids) texts.push_back(uuid::string(id));
    return texts;
}

TEST(GlbSettings, TheVariablesGiveObjectsAndSites)
{
    const std::string fallback = uuid::string(glb_default_object);
    // longer has 37 characters; listed has three tokens split by a comma, a tab and a blank, and
    // its middle "bogus" becomes the default id.
    const std::string longer = std::string(llb_text) + "0";
    const std::string listed = std::string(llb_text) + ",bogus\t " + glb_text;
    // sites is the site variable's text, passed on unsplit; with both inputs unset or the site
    // empty and no object, nothing is set.
    const struct {
        const char *object, *site;
        bool set;
        std::vector<std::string> objects;
        std::optional<std::string> sites;
    } cases[] = {
        {nullptr, nullptr, false, {}, std::nullopt},
        {nullptr, "", false, {}, std::nullopt},  // set but empty: unset
        {nullptr, "alpha, beta", true, {fallback}, "alpha, beta"},
        {llb_text, nullptr, true, {llb_text}, std::nullopt},
        {listed.c_str(), "", true, {llb_text, fallback, glb_text}, std::nullopt},
        {"", nullptr, true, {fallback}, std::nullopt},
        {longer.c_str(), nullptr, true, {fallback}, std::nullopt},
        {"zzzb33c30000.0d.00.00.87.84.00.00.00", nullptr, true, {fallback}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto env = read_glb_environment(c.object, c.site);
        const std::string what =
            std::string(c.object ? c.object : "(unset)") + " / " + (c.site ? c.site : "(unset)");
        ASSERT_EQ(env.has_value(), c.set) << what;
        if (!env) continue;
        EXPECT_EQ(texts_of(env->objects), c.objects) << what;
        EXPECT_EQ(env->sites, c.sites) << what;
    }
}

class GlbFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A directory per process keeps concurrent runs from sharing files.
        dir_ =
            std::filesystem::temp_directory_path() / ("glb-settings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        reset_glb_files();
        std::filesystem::remove_all(dir_);
    }

    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = (dir_ / name).string();
        // Binary mode writes the text byte for byte, and the stream closes at the end of the
        // statement, so the file is complete before it is read.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A file that fails to open gives no names and leaves its status for the caller.
    std::vector<std::string> names_of(const std::string& path, status_t& status)
    {
        glb_site_list list = glb_site_list::from_file(path, status);
        std::vector<std::string> names;
        if (status != status_ok) return names;
        std::string name;
        while (list.next(name, status)) names.push_back(name);
        return names;
    }

    std::filesystem::path dir_;
};

TEST_F(GlbFiles, TheObjectFileHoldsOneIdOrTheDefaultServes)
{
    const std::string fallback = uuid::string(glb_default_object);
    EXPECT_EQ(uuid::string(read_glb_object_file(file("a", std::string(llb_text) + "\n"))),
              llb_text);
    EXPECT_EQ(uuid::string(read_glb_object_file(file("b", llb_text))), fallback)
        << "36 bytes: the byte after the id is missing";
    // Long enough, but the 36 bytes kept do not decode.
    EXPECT_EQ(uuid::string(read_glb_object_file(file("c", std::string(40, 'x')))), fallback);
    EXPECT_EQ(uuid::string(read_glb_object_file((dir_ / "none").string())), fallback);
}

TEST_F(GlbFiles, TheProcessReadsThePathsItIsGiven)
{
    glb_files().site = (dir_ / "site").string();
    glb_files().object = file("object", std::string(llb_text) + "\n");
    // The site path does not exist yet, and its existence alone decides.
    EXPECT_FALSE(glb_sites_listed());
    file("site", "ip:alpha\n");
    EXPECT_TRUE(glb_sites_listed());
    EXPECT_EQ(uuid::string(read_glb_object_file()), llb_text);
    reset_glb_files();
    EXPECT_EQ(glb_files().site, glb_site_file);
}

TEST_F(GlbFiles, SiteFilesPassOverCommentsBlanksAndLongNames)
{
    status_t st;
    const std::string longest(glb_site_name_max, 'h'), too_long(glb_site_name_max + 1, 'x');
    // The comment, empty, blank-led, tab-led and 100-character lines are passed over; the
    // 99-character line is kept, and so is "delta", which has no newline.
    const std::string sites = "# the sites of the network\n\nalpha\n beta\n\tgamma\n" + too_long +
                              "\n" + longest + "\ndelta";
    EXPECT_EQ(names_of(file("sites", sites), st),
              (std::vector<std::string>{"alpha", longest, "delta"}));
    EXPECT_EQ(st, status_ok);

    glb_site_list comments = glb_site_list::from_file(file("c", "# only\n#comments\n\n"), st);
    ASSERT_EQ(st, status_ok);
    std::string name;
    EXPECT_FALSE(comments.next(name, st));
    EXPECT_EQ(st, status_ok);
    EXPECT_FALSE(comments.any_taken()) << "the caller says the file is empty";

    // A missing file fails at opening.
    glb_site_list::from_file((dir_ / "none").string(), st);
    EXPECT_EQ(st, rpc_comm_failure);
}

TEST(GlbSiteList, TheVariablesTokensInTurn)
{
    const std::string too_long(glb_site_name_max + 1, 'x');
    // The too-long token is skipped, ",," yields no empty name and the trailing blank is ignored.
    glb_site_list list = glb_site_list::from_text("alpha, beta\t" + too_long + ",,  gamma ");
    std::vector<std::string> names;
    std::string name;
    status_t st;
    while (list.next(name, st)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(st, status_ok);
    EXPECT_TRUE(list.any_taken());
}

}  // namespace
}  // namespace tally
