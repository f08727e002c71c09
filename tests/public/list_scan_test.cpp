// The scan of a stored list: elements cut right whatever the size of the pieces, and the list's
// own punctuation checked.
#include "public/list_scan.h"

#include <gtest/gtest.h>

#include <vector>

namespace pl::pub::lists {
namespace {

// The elements of the text fed in pieces of `piece` bytes, or the error.
Result<std::vector<std::string>> Cut(std::string_view text, size_t piece) {
    std::vector<std::string> out;
    EntrySplitter split([&](std::string_view e) {
        out.emplace_back(e);
        return Err();
    });
    for (size_t i = 0; i < text.size(); i += piece)
        if (auto e = split.Feed(text.substr(i, piece))) return e;
    if (auto e = split.Finish()) return e;
    return out;
}

TEST(ListScan, CutsElementsInPiecesOfAnySize) {
    struct Case {
        const char* text;
        std::vector<std::string> elements;
    } cases[] = {
        {"[]", {}},
        {" null ", {}},
        {R"([[1,2,"a]b"],{"k":"v\"}"}])", {R"([1,2,"a]b"])", R"({"k":"v\"}"})"}},
        {"[ 1 , \"x,\\\\\" ,true,\n[[]] ]", {"1", "\"x,\\\\\"", "true", "[[]]"}},
        {R"([{"ua":"a\\","n":[{}]}])", {R"({"ua":"a\\","n":[{}]})"}},
    };
    for (const auto& c : cases)
        for (size_t piece : {1, 2, 3, 7, 1000}) {
            auto got = Cut(c.text, piece);
            ASSERT_TRUE(got.ok()) << c.text << " " << piece << ": " << got.err().Error();
            EXPECT_EQ(*got, c.elements) << c.text << " " << piece;
        }
}

TEST(ListScan, RefusesWhatIsNoList) {
    for (const char* text : {"", "{}", "[1,]", "[,1]", "[1 2]", "[1]x", "nul", "[[1]", "\"a\"", "[1}"})
        EXPECT_FALSE(Cut(text, 1).ok()) << text;
}

TEST(ListScan, AnElementErrorStopsTheScan) {
    int seen = 0;
    Err e = ForEachStoredEntryIn("[1,2,3]", [&](std::string_view) { return ++seen == 2 ? Err("stop") : Err(); });
    EXPECT_EQ(e.Error(), "stop");
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(ForEachStoredEntry("/nonexistent/list.json", [](std::string_view) { return Err("none"); }));
}

}  // namespace
}  // namespace pl::pub::lists
