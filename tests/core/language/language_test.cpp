/*
 * Checks the translation table, its lookup by language and key, and the formatter for percent
 * placeholders. Texts are compared whole, so a changed punctuation mark or error note fails a
 * test.
 */
#include "core/language/language.h"

#include <gtest/gtest.h>

#include "core/language/format.h"

namespace pl::language {
namespace {

TEST(TransMap, BothLanguagesHaveTheSameThirteenKeys) {
    Init();
    const auto& t = TRANS_MAP();
    ASSERT_EQ(t.size(), 2u);
    const auto& cn = t.at("CN");
    const auto& en = t.at("EN");
    EXPECT_EQ(cn.size(), 13u);
    ASSERT_EQ(cn.size(), en.size());
    // With equal sizes, finding each CN key in EN proves the key sets equal, so no loop the other
    // way is needed.
    for (const auto& [k, v] : cn) EXPECT_TRUE(en.count(k)) << k;
}

TEST(TransMap, LoginTextsKeepTheirExactForm) {
    ASSERT_NE(Lookup("EN", "user.login.opt_log.fail"), nullptr);
    // Full-width colon and comma also in the English text.
    EXPECT_EQ(*Lookup("EN", "user.login.opt_log.fail"), "Login IP：%s，Location：%s");
    EXPECT_EQ(*Lookup("CN", "user.login.incorrect"), "用户名或密码错误，您还可以尝试[%d]次");
    EXPECT_EQ(Lookup("FR", "user.login.incorrect"), nullptr);
    EXPECT_EQ(Lookup("EN", "no.such.key"), nullptr);
}

TEST(Format, PlaceholdersAndWrongCounts) {
    struct Case {
        std::string got, want;
    };
    // A wrong count or type is reported inside the text. For "a %d" with 1, 2 and "x", the 1 fills
    // the verb and the other two are listed with their types in one EXTRA note.
    const Case cases[] = {
        {Format("try %d more", 3), "try 3 more"},
        {Format("IP %s at %s", "1.2.3.4", std::string("here")), "IP 1.2.3.4 at here"},
        {Format("%s/%v", 5, true), "5/true"},
        {Format("100%%"), "100%"},
        {Format("no verbs"), "no verbs"},
        {Format("a %d b %s"), "a %!d(MISSING) b %!s(MISSING)"},
        {Format("a %d", 1, 2, "x"), "a 1%!(EXTRA int=2, string=x)"},
        {Format("n=%d", "text"), "n=%!d(string=text)"},
        {Format("n=%d", 1.5), "n=%!d(float64=1.5)"},
        {Format("u=%d", 7u), "u=7"},
        {Format("tail %"), "tail %!(NOVERB)"},
        {Format("%登", 1), "%登%!(EXTRA int=1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace pl::language
