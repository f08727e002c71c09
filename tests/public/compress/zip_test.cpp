/*
 * Checks Zip and Unzip on real files under a temporary home, with libzip itself as the second
 * opinion. Entries reads an archive back through libzip, so the Zip tests do not lean on Unzip
 * except for the round trip. RawArchive goes the other way and builds archives with names as
 * given, so that Unzip can be fed entries that try to leave the target. Each test makes its own
 * TempHome and takes its paths from Home or Root. The one process-wide state touched is the
 * current directory, which a single test changes and puts back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/common/fsutil.h"
#include "public/compress/zip.h"
#include "support/temp_home.h"

namespace pl::compress {
namespace {

namespace fs = std::filesystem;

// The unnamed stream is destroyed at the end of its statement, so the data is flushed and the file
// closed before a caller goes on to zip it. An existing file is truncated.
void Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string Get(const std::string& path) { return common::ReadFile(path).value(); }

// Entry name -> content ("/"-ending names are folders), read back with libzip.
std::map<std::string, std::string> Entries(const std::string& archive) {
    // A map sorts by name, so the expected lists hold whatever order the archive stores its
    // entries in.
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (!za) {
        ADD_FAILURE() << "cannot open " << archive;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(st.size, '\0');
        // Folders and empty files have size 0: there is nothing to read, and their compression
        // method is left unchecked. Entries with content must be deflated, not just stored.
        if (st.size) {
            zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
            zip_fread(f, data.data(), st.size);
            zip_fclose(f);
            EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        }
        out[st.name] = data;
    }
    // Closes the handle without writing anything, which is all a read-only look at the archive
    // needs.
    zip_discard(za);
    return out;
}

// Writes an archive with exactly these entries (names as given, nothing checked).
void RawArchive(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    // ZIP_TRUNCATE starts from an empty archive even when the file exists. The refused-names test
    // relies on this, as it rebuilds bad.zip in each round.
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, data] : entries) {
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(za, name.c_str(), 0);
            continue;
        }
        // The last argument of zip_source_buffer hands the buffer to libzip, which releases it
        // with free, so it must come from malloc. It also has to outlive this loop, because libzip
        // reads the sources only in zip_close. The extra byte keeps the request above zero for
        // empty data.
        void* copy = malloc(data.size() + 1);
        memcpy(copy, data.data(), data.size());
        zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
        ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name;
    }
    ASSERT_EQ(zip_close(za), 0);
}

TEST(Zip, SingleFileBecomesItsBareName) {
    pl::testing::TempHome home;
    Put(home.Home("logs/a.log"), "line1\nline2\n");
    // The current directory belongs to the whole process. It is restored before the first ASSERT,
    // since a failing ASSERT returns at once and would leave later tests inside this temporary
    // folder.
    const auto cwd = fs::current_path();
    fs::current_path(home.home());
    const std::string out = home.Home("out.zip");
    // The relative source is resolved against the current directory, and both "./" and "logs/"
    // must be gone from the entry name.
    Err e = Zip(out, {"./logs/a.log"});
    fs::current_path(cwd);
    ASSERT_TRUE(e.ok()) << e.Error();
    EXPECT_EQ(Entries(out), (std::map<std::string, std::string>{{"a.log", "line1\nline2\n"}}));
    struct stat st {};
    stat(out.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Zip, FolderBecomesTheTreeBelowIt) {
    pl::testing::TempHome home;
    const std::string site = home.Root("/www/palisor/vhost/ssl/site1");
    Put(site + "/fullchain.pem", "CERT");
    Put(site + "/privkey.pem", "KEY");
    Put(site + "/old/2023.pem", "OLD");
    fs::create_directories(site + "/empty");
    const std::string out = home.Home("certs.zip");
    ASSERT_TRUE(Zip(out, {site}).ok());
    // The folder's own name, site1, appears in no entry. Subfolders get an entry of their own
    // besides their files, which is how the empty one survives.
    EXPECT_EQ(Entries(out), (std::map<std::string, std::string>{{"empty/", ""},
                                                                {"fullchain.pem", "CERT"},
                                                                {"old/", ""},
                                                                {"old/2023.pem", "OLD"},
                                                                {"privkey.pem", "KEY"}}));
    // Over an existing archive: replaced, not added to.
    ASSERT_TRUE(Zip(out, {site + "/privkey.pem"}).ok());
    EXPECT_EQ(Entries(out), (std::map<std::string, std::string>{{"privkey.pem", "KEY"}}));
}

// A link put among a site's certificates never packs its target into the download.
TEST(Zip, LinksAreNeverFollowed) {
    pl::testing::TempHome home;
    const std::string site = home.Root("/www/palisor/nginx/conf.d/cert/s");
    Put(site + "/fullchain.pem", "CERT");
    Put(home.Root("/secret"), "SECRET");
    ASSERT_EQ(symlink(home.Root("/secret").c_str(), (site + "/privkey.pem").c_str()), 0);
    // This link points above the site that contains it, so following it would lead back to the
    // site and to the link again, besides packing the secret.
    ASSERT_EQ(symlink(home.Root("/").c_str(), (site + "/all").c_str()), 0);
    const std::string out = home.Home("certs.zip");
    ASSERT_TRUE(Zip(out, {site}).ok());
    EXPECT_EQ(Entries(out), (std::map<std::string, std::string>{{"fullchain.pem", "CERT"}}));
    // Inside a folder a link is skipped and the call still succeeds. Named directly as a source it
    // is an error, for a link to a file and for one to a folder alike.
    EXPECT_FALSE(Zip(out, {site + "/privkey.pem"}).ok());
    ASSERT_EQ(symlink(site.c_str(), home.Root("/linked-site").c_str()), 0);
    EXPECT_FALSE(Zip(out, {home.Root("/linked-site")}).ok());
}

TEST(Zip, ErrorsKeepTheOldArchive) {
    pl::testing::TempHome home;
    Put(home.Home("a"), "A");
    const std::string out = home.Home("out.zip");
    ASSERT_TRUE(Zip(out, {home.Home("a")}).ok());
    EXPECT_FALSE(Zip(out, {home.Home("a"), home.Home("missing")}).ok());
    EXPECT_EQ(Entries(out), (std::map<std::string, std::string>{{"a", "A"}}));
    // Zip does not create the folder of the archive, whereas Unzip creates the missing parents of
    // its target.
    EXPECT_FALSE(Zip(home.Home("no/dir/out.zip"), {home.Home("a")}).ok());
}

TEST(Unzip, RoundTripIntoANewFolder) {
    pl::testing::TempHome home;
    Put(home.Home("src/x.txt"), "X");
    // Long enough that a copy made in pieces of a few kilobytes has to loop, so a lost or repeated
    // piece would show in the comparison.
    Put(home.Home("src/d/y.txt"), std::string(100000, 'y'));
    const std::string out = home.Home("a.zip");
    ASSERT_TRUE(Zip(out, {home.Home("src")}).ok());
    const std::string target = home.Home("deep/new/target");
    ASSERT_TRUE(Unzip(out, target).ok());
    EXPECT_EQ(Get(target + "/x.txt"), "X");
    EXPECT_EQ(Get(target + "/d/y.txt"), std::string(100000, 'y'));
    struct stat st {};
    stat((target + "/d").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    stat((target + "/x.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Extracting again overwrites.
    ASSERT_TRUE(Unzip(out, target).ok());
    EXPECT_EQ(Get(target + "/x.txt"), "X");
}

TEST(Unzip, EntriesLeavingTheTargetAreRefused) {
    pl::testing::TempHome home;
    const std::string target = home.Home("t");
    // Covers a plain climb, an absolute path, a climb hidden behind a folder, and the parent
    // itself. "a/../../evil.sh" goes down one level and up two, which ends one level above the
    // target; the last name goes down two and up three.
    const std::string names[] = {"../evil.sh", "/etc/x", "a/../../evil.sh", "..", "a/b/../../../evil"};
    for (const auto& bad : names) {
        const std::string archive = home.Home("bad.zip");
        // The bad entry sits between two good ones to show the order of work: entries are written
        // as they come, and the first refused one stops the run.
        RawArchive(archive, {{"good.txt", "g"}, {bad, "evil"}, {"after.txt", "a"}});
        auto e = Unzip(archive, target);
        ASSERT_FALSE(e.ok()) << bad;
        // The message has to quote the entry name as it stands in the archive.
        EXPECT_NE(e.Error().find(bad), std::string::npos) << e.Error();
        EXPECT_TRUE(fs::exists(target + "/good.txt"));  // what came before stays
        EXPECT_FALSE(fs::exists(target + "/after.txt"));
        EXPECT_FALSE(fs::exists(home.Home("evil.sh")));
        EXPECT_FALSE(fs::exists(home.home() + "/../evil"));
    }
    // An inner ".." that stays inside is fine.
    RawArchive(home.Home("ok.zip"), {{"a/../b.txt", "b"}});
    ASSERT_TRUE(Unzip(home.Home("ok.zip"), target).ok());
    EXPECT_EQ(Get(target + "/b.txt"), "b");
}

TEST(Unzip, LinksInTheTargetAreNotFollowed) {
    pl::testing::TempHome home;
    const std::string target = home.Home("t");
    const std::string outside = home.Home("outside");
    fs::create_directories(target);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, target + "/sub");
    Put(outside + "/victim", "safe");
    fs::create_symlink(outside + "/victim", target + "/file-link");

    // The name "sub/victim" has no ".." and looks harmless as text. Only a look at the disk shows
    // that "sub" is a link out of the target, so the whole call must fail.
    RawArchive(home.Home("a.zip"), {{"sub/victim", "owned"}});
    EXPECT_FALSE(Unzip(home.Home("a.zip"), target).ok());
    EXPECT_EQ(Get(outside + "/victim"), "safe");

    // A file entry replaces a link of its name instead of writing through it.
    RawArchive(home.Home("b.zip"), {{"file-link", "new"}});
    ASSERT_TRUE(Unzip(home.Home("b.zip"), target).ok());
    EXPECT_EQ(Get(outside + "/victim"), "safe");
    EXPECT_FALSE(fs::is_symlink(target + "/file-link"));
    EXPECT_EQ(Get(target + "/file-link"), "new");
}

TEST(Unzip, MissingOrBrokenArchive) {
    pl::testing::TempHome home;
    EXPECT_FALSE(Unzip(home.Home("none.zip"), home.Home("t")).ok());
    // A file that exists but is no archive has to be an error like a missing one, not an
    // extraction of zero entries.
    Put(home.Home("junk.zip"), "not a zip at all");
    EXPECT_FALSE(Unzip(home.Home("junk.zip"), home.Home("t")).ok());
}

}  // namespace
}  // namespace pl::compress
