// The engine's host-to-site map: one element per site in both copies, and a copy that cannot be
// read is never replaced by a list that holds only the site being written.
#include "public/domains.h"

#include <gtest/gtest.h>

#include "core/common/fsutil.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// Runs WriteDomain on a temporary root and reads both files back as text. A test plants a starting
// file, changes the element of one site, then checks the bytes or asks GetDomainEntry. SetUp makes
// only the two folders, so a file that a test does not plant is absent.
class Domains : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"/www/palisor/vhost/site_json", "/www/palisor/nginx/conf.d/waf/config"})
            ASSERT_FALSE(common::MkdirAll(home_.Root(d)));
    }
    std::string Mirror() { return home_.Root("/www/palisor/vhost/site_json/domains.json"); }
    std::string Engine() { return home_.Root("/www/palisor/nginx/conf.d/waf/config/domains.json"); }
    pl::testing::TempHome home_;
};

TEST_F(Domains, ElementsReplacedAddedAndRemoved) {
    WriteText(Mirror(), R"([{"name":"a_0","domains":["a.com"]},{"name":"b_0","domains":["b.com"]}])");
    ASSERT_FALSE(WriteDomain({"b.com", "www.b.com"}, "b_0"));
    ASSERT_FALSE(WriteDomain({"c.com"}, "c_0"));
    // The comparison is by bytes: keys come out sorted, so domains precedes name although the
    // planted text had them reversed. b_0 keeps its place and c_0 goes to the end.
    const std::string want =
        R"([{"domains":["a.com"],"name":"a_0"},{"domains":["b.com","www.b.com"],"name":"b_0"},)"
        R"({"domains":["c.com"],"name":"c_0"}])";
    EXPECT_EQ(ReadText(Mirror()), want);
    EXPECT_EQ(ReadText(Engine()), want);
    EXPECT_EQ(GetDomainEntry("b_0").value(), (std::vector<std::string>{"b.com", "www.b.com"}));

    // For a site that has an element, an empty host list removes it, so the lookup fails instead
    // of returning an empty list.
    ASSERT_FALSE(WriteDomain({}, "a_0"));
    EXPECT_FALSE(GetDomainEntry("a_0").ok());
    // A site without an element gets one even with no host names.
    ASSERT_FALSE(WriteDomain({}, "d_0"));
    EXPECT_TRUE(GetDomainEntry("d_0").value().empty());
}

TEST_F(Domains, CurrentFileReadOrRefused) {
    struct Case {
        const char* mirror;
        bool written;
    };
    // Blank text and null count as an empty list. Cut-off JSON, an object and a string are
    // refused.
    const Case cases[] = {
        {"", true},
        {"  \n", true},
        {"null", true},
        {"[]", true},
        {R"([{"name":"x`)", false},
        {R"({"name":"a_0"})", false},
        {"\"text\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mirror);
        WriteText(Mirror(), c.mirror);
        // The engine copy is a valid list here, so a refusal shows that a damaged mirror is not
        // bypassed by reading the other copy.
        WriteText(Engine(), "[]");
        const Err e = WriteDomain({"a.com"}, "a_0");
        EXPECT_EQ(!e, c.written) << e.Error();
        if (c.written) {
            EXPECT_EQ(ReadText(Mirror()), R"([{"domains":["a.com"],"name":"a_0"}])");
        } else {
            EXPECT_EQ(ReadText(Mirror()), c.mirror);
            EXPECT_EQ(ReadText(Engine()), "[]");
            EXPECT_FALSE(GetDomainEntry("a_0").ok());
        }
    }
}

TEST_F(Domains, EngineCopyReadWhenTheMirrorIsMissing) {
    // Only the engine copy exists, so a_0 can reach the new mirror from nowhere else.
    WriteText(Engine(), R"([{"name":"a_0","domains":["a.com"]}])");
    ASSERT_FALSE(WriteDomain({"b.com"}, "b_0"));
    EXPECT_EQ(ReadText(Mirror()), R"([{"domains":["a.com"],"name":"a_0"},{"domains":["b.com"],"name":"b_0"}])");
}

}  // namespace
}  // namespace pl::pub
