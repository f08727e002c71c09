#include "core/embed.h"

#include <gtest/gtest.h>

#include "core/common/fsutil.h"

namespace pl::embed {
namespace {

TEST(Embed, PagesAreCompiledInWithTheirBytes) {
    // The front end's pages as its build left them in the build tree.
    for (const char* name : {"static/index.html", "static/login.html"}) {
        auto f = Find(name);
        ASSERT_TRUE(f) << name;
        auto disk = common::ReadFile(std::string(PALISOR_BINARY_DIR) + "/web/" + name);
        ASSERT_TRUE(disk.ok());
        EXPECT_EQ(f->data, disk.value());
        EXPECT_GT(f->mtime, 0);
    }
    EXPECT_FALSE(Find("static/missing.html"));
    EXPECT_FALSE(Find("static/"));
    auto names = List("static/");
    EXPECT_GE(names.size(), 2u);
}

}  // namespace
}  // namespace pl::embed
