// The CSV writer of the exports: quoting, line ends, and a file that is always new.
#include "public/csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

// Quotes are needed for a comma, a quote, a line break or leading white space, and inner quotes
// are doubled. Leading white space includes the non-breaking space, C2 A0 in UTF-8; trailing space
// needs none.
TEST(Csv, FieldsAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" leading", "\" leading\""},
        {"\tleading", "\"\tleading\""},
        {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
        {"trailing ", "trailing "},
        {"中文", "中文"},
    };
    for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

TEST(Csv, WriterWritesLinesWithoutMarkAndRefusesExistingFiles) {
    pl::testing::TempHome home;
    const std::string path = home.Root("/out.csv");
    auto fd = CreateExclusive(path, 0600);
    ASSERT_TRUE(fd.ok()) << fd.err().Error();
    {
        CsvWriter w(*fd);
        // Write and Close return an error that tests as true, so ASSERT_FALSE means success here.
        ASSERT_FALSE(w.Write({"时间", "url"}));
        // 5000 rows make about 59 kB, so the output cannot fit into one buffer of a few kilobytes.
        for (int i = 0; i < 5000; ++i) ASSERT_FALSE(w.Write({std::to_string(i), "/a,b"}));
        ASSERT_FALSE(w.Close());
    }
    const std::string text = pl::testing::ReadText(path);
    // Searching from position 0 backwards tests the start of the text only, so a byte order mark
    // before the header would fail here.
    EXPECT_EQ(text.rfind("时间,url\n0,", 0), 0u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 12), "4999,\"/a,b\"\n");
    EXPECT_EQ(pl::testing::FileMode(path), 0600u);

    // An existing file or a link at the name is never opened.
    EXPECT_FALSE(CreateExclusive(path, 0600).ok());
    const std::string target = home.Root("/target");
    pl::testing::WriteText(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), home.Root("/link.csv").c_str()), 0);
    EXPECT_FALSE(CreateExclusive(home.Root("/link.csv"), 0600).ok());
    // Opening through a dangling link would create the file it points to, so the target must still
    // be absent afterwards.
    ASSERT_EQ(::symlink(home.Root("/nowhere").c_str(), home.Root("/dangling2.csv").c_str()), 0);
    EXPECT_FALSE(CreateExclusive(home.Root("/dangling2.csv"), 0600).ok());
    EXPECT_FALSE(common::PathExists(home.Root("/nowhere")));
    EXPECT_EQ(pl::testing::ReadText(target), "keep");
}

}  // namespace
}  // namespace pl::pub
