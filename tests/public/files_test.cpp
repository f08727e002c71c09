/*
 * Checks whole-file reading, writing, appending, tailing and reverse line reading against real
 * files in a temporary home. Put lays down raw bytes without the code under test, and Reverse
 * gathers the callback's lines so they compare as one vector. The tests of grouped writes build
 * common::AtomicWrite entries whose fill callback writes to the descriptor it gets and then
 * reports success or failure, which lets a row place a failure at a chosen position. What counts
 * afterwards is the state on disk: content, mode bits, inode numbers and the number of regular
 * files left.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "core/common/fsutil.h"
#include "public/files.h"
#include "public/files_together.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes are
// there for the next read. Opening it cuts an existing file to nothing first.
void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Checks on the way that the callback's number starts at 1 for the last line and grows by one per
// line. The failures use EXPECT because gtest's ASSERT macros only work in functions returning
// void.
std::vector<std::string> Reverse(const std::string& path) {
    std::vector<std::string> lines;
    int expect = 0;
    EXPECT_TRUE(ReadEachReverse(path, [&](std::string_view l, int n) {
                    EXPECT_EQ(n, ++expect);
                    lines.emplace_back(l);
                    return true;
                }).ok());
    return lines;
}

TEST(Files, ReadFileBytes) {
    pl::testing::TempHome home;
    // The explicit length 3 keeps the zero byte; built from the literal alone, the string would
    // end after "x".
    Put(home.Home("a"), std::string("x\0y", 3));
    EXPECT_EQ(ReadFileBytes(home.Home("a")).value(), std::string("x\0y", 3));
    auto missing = ReadFileBytes(home.Home("none"));
    EXPECT_TRUE(IsNotExist(missing.err()));
    EXPECT_EQ(missing.err().Error(), "file does not exist");
    auto dir = ReadFileBytes(home.home());
    EXPECT_FALSE(dir.ok());
    EXPECT_FALSE(IsNotExist(dir.err()));  // a directory gives the reading error
}

TEST(Files, WriteFileKeepsModeAndFollowsLinks) {
    pl::testing::TempHome home;
    const std::string p = home.Home("f.txt");
    ASSERT_TRUE(WriteFile(p, "one").ok());
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // 0600 differs from the 0644 a new file got, so a write that made the file anew with default
    // bits would show.
    chmod(p.c_str(), 0600);
    ASSERT_TRUE(WriteFile(p, "two").ok());
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // existing bits stay
    EXPECT_EQ(ReadFileBytes(p).value(), "two");

    const std::string link = home.Home("link");
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteFile(link, "three").ok());
    // Renaming a new file over the link itself would turn the link into a regular file and leave
    // "two" in the target.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(p).value(), "three");

    // A missing parent directory is not created on the way, and a directory as the target is an
    // error too.
    EXPECT_FALSE(WriteFile(home.Home("no/such/dir/f"), "x").ok());
    EXPECT_FALSE(WriteFile(home.home(), "x").ok());
}

TEST(Files, WriteFileFailureLeavesTheOldContent) {
    pl::testing::TempHome home;
    const std::string p = home.Home("f.txt");
    ASSERT_TRUE(WriteFile(p, "old").ok());
    // A file-size limit stands in for a full disk: the write fails part way.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit goes down, so the saved value can be put back without privileges. Of the
    // 8192 bytes at most 1024 fit; with SIGXFSZ ignored, writing beyond that returns an error
    // instead of ending the process.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Err e = WriteFile(p, std::string(8192, 'x'));
    // The limit and the signal setting hold for the whole process, so both are restored before the
    // checks; a limit left in place would also hit files written by later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(ReadFileBytes(p).value(), "old");
    // No temporary file is left behind.
    int files = 0;
    for (auto& ent : std::filesystem::directory_iterator(home.home())) files += ent.is_regular_file();
    EXPECT_EQ(files, 1);
}

// The copies of one file written together: each lands whole or not at all, in the given order,
// and with stop_at_failure none after the first failure.
TEST(Files, WritesTogetherLandInOrderAndStopAtAFailure) {
    // kFillFails writes its three bytes and only then reports an error, so the failure comes with
    // new data already in the descriptor. kRefused has a fill that would succeed and fails through
    // the refused field alone.
    enum How { kWrite, kFillFails, kRefused };
    // With stop set, results ends at the first failure and has no entry for the writes behind it:
    // write, failing fill, write gives "oe" and "100". Without stop there is one result per write,
    // as in "eoe" and "010". landed covers each file in both cases.
    struct Case {
        std::vector<How> how;
        bool stop;
        std::string results;  // per result: 'o' written, 'e' failed
        std::string landed;   // per file: '1' the new text, '0' the old one
    };
    const Case cases[] = {
        {{kWrite, kWrite}, true, "oo", "11"},
        {{kFillFails, kWrite}, true, "e", "00"},
        {{kWrite, kFillFails, kWrite}, true, "oe", "100"},
        {{kWrite, kRefused, kWrite}, true, "oe", "100"},
        {{kFillFails, kWrite, kRefused}, false, "eoe", "010"},
        {{kRefused, kWrite}, false, "eo", "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results + " " + c.landed);
        pl::testing::TempHome home;
        std::vector<common::AtomicWrite> writes;
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.how.size(); ++i) {
            paths.push_back(home.Home("f" + std::to_string(i)));
            Put(paths[i], "old");
            chmod(paths[i].c_str(), 0600);
            common::AtomicWrite w;
            w.path = paths[i];
            // The outcome is captured by value because the callback runs inside WriteFilesWith,
            // when this iteration's i is gone.
            w.fill = [how = c.how[i]](int fd) -> Err {
                if (write(fd, "new", 3) != 3) return Err("write");
                return how == kFillFails ? Err("no space") : Err();
            };
            if (c.how[i] == kRefused) w.refused = Err("engine file busy");
            writes.push_back(std::move(w));
        }
        std::string results, landed;
        // An Err tests true when it holds an error, the reverse of ok().
        for (const Err& e : WriteFilesWith(writes, c.stop)) results += e ? 'e' : 'o';
        for (const auto& p : paths) {
            landed += ReadFileBytes(p).value() == "new" ? '1' : '0';
            struct stat st {};
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);  // existing bits stay
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(landed, c.landed);
        size_t files = 0;  // no temporary file is left behind
        for (auto& ent : std::filesystem::directory_iterator(home.home())) files += ent.is_regular_file();
        EXPECT_EQ(files, paths.size());
    }
}

// A copy of the same bytes is the earlier write's file under a second name, unless its bits
// differ or the earlier write failed; replacing one name later leaves the other as it was.
TEST(Files, ACopyOfTheSameBytesIsOneFileUnderTwoNames) {
    // The second write of each row names the first as its equal. One inode has a single set of
    // mode bits, so files with 0600 and 0644 cannot share one and keep their own bits; that row
    // expects two files.
    struct Case {
        const char* name;
        mode_t first_mode, second_mode;  // of the existing files
        bool first_fails;
        std::string results;
        bool one_file;
    };
    const Case cases[] = {
        {"same bits", 0644, 0644, false, "oo", true},
        {"other bits", 0600, 0644, false, "oo", false},
        {"the earlier write failed", 0644, 0644, true, "eo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pl::testing::TempHome home;
        const std::vector<std::string> dirs = {home.Home("engine"), home.Home("mirror")};
        std::vector<std::string> paths;
        std::vector<common::AtomicWrite> writes;
        for (size_t i = 0; i < dirs.size(); ++i) {
            ASSERT_FALSE(common::MkdirAll(dirs[i]));
            paths.push_back(dirs[i] + "/site.json");
            Put(paths[i], "old");
            chmod(paths[i].c_str(), i == 0 ? c.first_mode : c.second_mode);
            common::AtomicWrite w;
            w.path = paths[i];
            // Both callbacks write the same bytes, which the same_as mark below claims. A failing
            // first write still fills its descriptor before it reports the error.
            w.fill = [fails = i == 0 && c.first_fails](int fd) -> Err {
                if (write(fd, "new", 3) != 3) return Err("write");
                return fails ? Err("no space") : Err();
            };
            // An index into writes that points back to an earlier entry; the first entry has none
            // to point to.
            if (i == 1) w.same_as = 0;
            writes.push_back(std::move(w));
        }
        std::string results;
        // Without stopping, the second write still runs after the first has failed and must then
        // make its own file: "eo".
        for (const Err& e : WriteFilesWith(writes, false)) results += e ? 'e' : 'o';
        EXPECT_EQ(results, c.results);
        struct stat a {}, b {};
        ASSERT_EQ(stat(paths[0].c_str(), &a), 0);
        ASSERT_EQ(stat(paths[1].c_str(), &b), 0);
        // Inode numbers compare only within one file system; both directories lie under the same
        // temporary home.
        EXPECT_EQ(a.st_ino == b.st_ino, c.one_file);
        EXPECT_EQ(a.st_mode & 0777, c.first_mode);
        EXPECT_EQ(b.st_mode & 0777, c.second_mode);
        EXPECT_EQ(ReadFileBytes(paths[0]).value(), c.first_fails ? "old" : "new");
        EXPECT_EQ(ReadFileBytes(paths[1]).value(), "new");

        // Writing in place would change the shared inode, and the mirror would read "newer" in the
        // one-file row. The name has to get a new file instead.
        ASSERT_FALSE(WriteFile(paths[0], "newer"));
        EXPECT_EQ(ReadFileBytes(paths[1]).value(), "new");
        for (const auto& d : dirs) {  // no temporary file is left behind
            size_t files = 0;
            for (auto& ent : std::filesystem::directory_iterator(d)) files += ent.is_regular_file();
            EXPECT_EQ(files, 1u) << d;
        }
    }
}

TEST(Files, AppendFile) {
    pl::testing::TempHome home;
    const std::string p = home.Home("log.txt");
    ASSERT_TRUE(AppendFile(p, "x", true).ok());
    std::string data = ReadFileBytes(p).value();
    // The entry is a line feed, the time, three blanks and the text. regex_match must cover the
    // whole content, so a line feed after "x" would fail.
    EXPECT_TRUE(std::regex_match(data, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d   x"))) << data;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string q = home.Home("plain.txt");
    ASSERT_TRUE(AppendFile(q, "a", false).ok());
    ASSERT_TRUE(AppendFile(q, "\n\n", true).ok());  // only line feeds: no time
    ASSERT_TRUE(AppendFile(q, "", true).ok());
    // Each append puts one line feed in front: "\na", then one plus the two given, then one for
    // the empty text, which makes four after the "a".
    EXPECT_EQ(ReadFileBytes(q).value(), "\na\n\n\n\n");
    EXPECT_FALSE(AppendFile(home.Home("no/dir/x"), "a", false).ok());
}

TEST(Files, TailAndReverseReading) {
    pl::testing::TempHome home;
    const std::string p = home.Home("t");
    Put(p, "a\nb\nc");
    EXPECT_EQ(Tail(p, 2).value(), "b\nc");
    EXPECT_EQ(Tail(p, 10).value(), "a\nb\nc");
    // Zero lines still gives the last line.
    EXPECT_EQ(Tail(p, 0).value(), "c");
    Put(p, "a\nb\nc\n");
    // The empty text after the final line feed counts as a line, so the last two lines are "c" and
    // "". Reverse reports that empty line first.
    EXPECT_EQ(Tail(p, 2).value(), "c\n");
    EXPECT_EQ(Reverse(p), (std::vector<std::string>{"", "c", "b", "a"}));
    // Only the line feed splits lines; a carriage return stays part of its line.
    Put(p, "r1\r\nr2");
    EXPECT_EQ(Reverse(p), (std::vector<std::string>{"r2", "r1\r"}));
    Put(p, "");
    EXPECT_TRUE(Reverse(p).empty());
    EXPECT_EQ(Tail(p, 3).value(), "");
    EXPECT_FALSE(Tail(home.Home("none"), 3).ok());
}

TEST(Files, ReverseReadingAcrossBlocks) {
    pl::testing::TempHome home;
    const std::string p = home.Home("big");
    // A line longer than a block crossing two block boundaries, in a file that is not a
    // multiple of the block size.
    const std::string longline(10000, 'L');
    // The file has 10017 bytes and the long line starts at offset 6. Blocks of 4096 cut it twice
    // from either end: at 4096 and 8192 from the front, at 5921 and 1825 from the back.
    Put(p, "first\n" + longline + "\nshort\nlast");
    EXPECT_EQ(Reverse(p), (std::vector<std::string>{"last", "short", longline, "first"}));

    // Size a multiple of 4096 with an empty first line: that first empty line is not reported.
    std::string body = "\n" + std::string(4094, 'x') + "\n" + std::string(4095, 'y') + "\n";
    // 1 + 4094 + 1 + 4095 + 1 = 8192, and the boundary at 4096 falls right behind a line feed.
    ASSERT_EQ(body.size() % 4096, 0u);
    Put(p, body);
    // The leading empty entry is the text after the final line feed, not the file's first line.
    EXPECT_EQ(Reverse(p), (std::vector<std::string>{"", std::string(4095, 'y'), std::string(4094, 'x')}));

    // Stopping early: fn giving false ends the walk.
    Put(p, "1\n2\n3\n4");
    std::vector<std::string> seen;
    ASSERT_TRUE(ReadEachReverse(p, [&](std::string_view l, int n) {
                    seen.emplace_back(l);
                    // The line for which fn gives false has already been delivered, so two lines
                    // are seen. Stopping this way is a success, not an error.
                    return n < 2;
                }).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"4", "3"}));
}

}  // namespace
}  // namespace pl::pub
