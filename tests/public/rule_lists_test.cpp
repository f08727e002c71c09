// The allow and deny lists: byte forms, import lines, export text and their round trip.
#include "public/rule_lists.h"

#include <gtest/gtest.h>

#include "core/common/json.h"
#include "public/convert.h"

namespace pl::pub::lists {
namespace {

Json J(std::string_view text) { return JsonDecode(text).value(); }

// The (start, end, kind) of every entry, the index and time left out.
Json Shape(const Json& list) {
    Json out = Json::array();
    for (const auto& e : list) out.push_back(Json::array({e[kStart], e[kEnd], e[kKind]}));
    return out;
}

GroupMap Groups() {
    GroupMap g;
    g["office"] = {{"192.0.2.7", false, "v4", 1}, {"192.0.2.0/24", true, "v4", 1}};
    return g;
}

TEST(RuleLists, IpImportMakesOneEntryPerNamedAddress) {
    Json list = J(R"([[167772161,167772161,"",100,1,7,"v4","aaaaaaaaaaaaaaaaaaaa"]])");
    const Json lines = J(R"([" 192.0.2.0/24 ", "", "2001:db8::/32/9", "192.0.2.9-192.0.2.1", "10.0.0.1",
                             "0.0.0.1", "192.0.2.0-192.0.2.255", "2001:db8::/32", "#ip_group:office",
                             "192.0.2.7", "192.0.2.0/24", "192.0.2.7"])");
    ASSERT_FALSE(ImportIpLines(list, lines, Groups(), 200));
    // 10.0.0.1 is already there; the second /24 names the range of the first line; 0.0.0.1 is
    // never compared with counts or switches; the group's members belong to its block,
    // the address after it is an entry of its own.
    EXPECT_EQ(Shape(list), J(R"([[3221225984,3221226239,"v4"],["2001:db8::/32","","v6"],
                                 [3221225993,3221225985,"v4"],[1,1,"v4"],["office","","ip_group"],
                                 [3221225991,3221225991,"v4"],[167772161,167772161,"v4"]])"));
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        EXPECT_EQ(list[i][kTime], 200);
        EXPECT_EQ(list[i][kOpen], 1);
        EXPECT_EQ(list[i][kCount], 0);
        EXPECT_EQ(list[i][kNotes], "");
        EXPECT_EQ(list[i][kIndex].get<std::string>().size(), 20u);
    }
    EXPECT_EQ(list.back()[kCount], 7);  // the old entry untouched
}

TEST(RuleLists, IpImportIsAllOrNothing) {
    struct Case {
        const char* lines;
        const char* error;
    } cases[] = {
        {R"(["10.0.0.1", "2001:db8::/4"])", "第2行：IP格式不合法"},
        {R"(["10.0.0.1", "", "2001:db8::/129"])", "第3行：IP格式不合法"},
        {R"(["nonsense"])", "第1行：IP格式不正确"},
        {R"(["2001:db8::/x"])", "第1行：parsing \"x\": invalid syntax"},
        {R"(["10.0.0.0/33"])", "第1行：IP格式不合法"},
        {R"(["#ip_group:gone", "10.0.0.1"])", "第1行：IP组【gone】不存在"},
        {R"("10.0.0.1")", "data参数错误"},
    };
    for (const auto& c : cases) {
        Json list = J(R"([[1,1,"",5,1,0,"v4","aaaaaaaaaaaaaaaaaaaa"]])");
        const Json before = list;
        Err e = ImportIpLines(list, J(c.lines), Groups(), 9);
        EXPECT_EQ(e ? e.Error() : "", c.error) << c.lines;
        EXPECT_EQ(list, before) << c.lines;
    }
}

TEST(RuleLists, ExportTextAndItsRoundTrip) {
    const Json list = J(R"([[3221225991,3221225991,"",9,1,0,"v4","a"],
                            [3221225985,3221225993,"",8,1,0,"v4","b"],
                            ["2001:db8::1","","",7,1,0,"v6","c"],
                            ["office","","",6,1,0,"ip_group","d"],
                            ["gone","","",5,1,0,"ip_group","e"],
                            [1,2,"",4,1,0,"v4","f"]])");
    const std::string text = ExportIp(list, Groups());
    EXPECT_EQ(text, "192.0.2.7\n192.0.2.1-192.0.2.9\n2001:db8::1\n\n#ip_group:office\n192.0.2.7\n192.0.2.0/24\n0.0.0.1-0.0.0.2");

    // Into an empty list: the same entries (the group that is gone has no line to come back from).
    Json lines = Json::array();
    size_t from = 0;
    for (size_t p; (p = text.find('\n', from)) != std::string::npos; from = p + 1) lines.push_back(text.substr(from, p - from));
    lines.push_back(text.substr(from));
    Json copy = Json::array();
    ASSERT_FALSE(ImportIpLines(copy, lines, Groups(), 1));
    Json expected = list;
    expected.erase(4);
    EXPECT_EQ(Shape(copy), Shape(expected));
    // Into the list itself: nothing new.
    Json same = list;
    ASSERT_FALSE(ImportIpLines(same, lines, Groups(), 1));
    EXPECT_EQ(same, list);

    // A list that begins with a group begins with an empty line.
    EXPECT_EQ(ExportIp(J(R"([["office","","",6,1,0,"ip_group","d"]])"), Groups()),
              "\n#ip_group:office\n192.0.2.7\n192.0.2.0/24");
    EXPECT_EQ(ExportIp(Json::array(), Groups()), "");
}

TEST(RuleLists, UserAgentImport) {
    UaList list;
    ASSERT_FALSE(ImportUaLines(list, J(R"(["  curl ", "curl", "", "Wget"])"), 50));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ExportUa(list), "curl\nWget");
    EXPECT_EQ(list[0].Open, 1);
    EXPECT_EQ(list[0].Time, 50);
    ASSERT_FALSE(ImportUaLines(list, J(R"(["curl", "CURL"])"), 60));
    EXPECT_EQ(ExportUa(list), "CURL\ncurl\nWget");  // letter case counts; newest first
    Err e = ImportUaLines(list, J(R"(["a", 5])"), 70);
    EXPECT_EQ(e ? e.Error() : "", "第2行：不是文本");
    EXPECT_EQ(list.size(), 3u);
}

TEST(RuleLists, UriImport) {
    UrlList list;
    ASSERT_FALSE(ImportUrlLines(list,
                                J(R"(["/admin||prefix", "/admin||keyword", "/admin||prefix||x", "/a?b||keyword",
                                      "/q||param||id||more", "/x&amp;y||=", "/p||prefix||dropped"])"),
                                5));
    EXPECT_EQ(ExportUrl(list), "/admin||prefix\n/admin||keyword\n/a\\?b||keyword\n/q||param||id\n/x&y||=\n/p||prefix");
    // The export comes back as duplicates, and so does the same URI as first sent.
    ASSERT_FALSE(ImportUrlLines(list, J(R"(["/a\\?b||keyword", "/a?b||keyword", "/x&amp;y||="])"), 6));
    EXPECT_EQ(list.size(), 6u);

    struct Case {
        const char* lines;
        const char* error;
    } bad[] = {
        {R"(["/ok||=", "/||="])", "第2行：根目录不能添加"},
        {R"(["/ok||=", "/no-kind"])", "第2行：格式应为 URI||匹配方式 或 URI||匹配方式||参数"},
    };
    for (const auto& c : bad) {
        UrlList l;
        Err e = ImportUrlLines(l, J(c.lines), 1);
        EXPECT_EQ(e ? e.Error() : "", c.error) << c.lines;
        EXPECT_TRUE(l.empty());
    }
}

TEST(RuleLists, FileForms) {
    Json ip = J(R"([[4294967295.0,0,"a<b&c",1,1,0,"v4","i"]])");
    EXPECT_EQ(EncodeIpList(ip).value(), R"([[4294967295,0,"a\u003cb\u0026c",1,1,0,"v4","i"]])");

    UaList ua(1);
    ua[0].Ua = "x>y";
    ua[0].Open = 1;
    EXPECT_EQ(EncodeUaList(ua).value(), R"([{"ua":"x\u003ey","open":1,"time":0,"notes":"","count":0,"index":""}])");

    UrlList url(2);
    url[0].Url = "/a&b";
    url[0].Type = "prefix";
    url[0].Param = "ignored-when-empty-only";
    url[1].Url = "/c<d";
    url[1].Type = "param";
    EXPECT_EQ(EncodeUrlList(url, UrlForm::kPlain).value(),
              "[{\"url\":\"/a&b\",\"type\":\"prefix\",\"param\":\"ignored-when-empty-only\",\"open\":0,\"time\":0,"
              "\"notes\":\"\",\"count\":0,\"index\":\"\"},{\"url\":\"/c<d\",\"type\":\"param\",\"open\":0,\"time\":0,"
              "\"notes\":\"\",\"count\":0,\"index\":\"\"}]\n");
    EXPECT_EQ(EncodeUrlList(url, UrlForm::kEscaped).value().rfind(R"([{"url":"/a\u0026b")", 0), 0u);

    // Readers: an empty text is no list; null is an empty one; entries must be lists.
    EXPECT_FALSE(DecodeIpList("").ok());
    EXPECT_EQ(DecodeIpList("null").value(), Json::array());
    EXPECT_FALSE(DecodeIpList(R"([{"a":1}])").ok());
    EXPECT_FALSE(DecodeUaList("{}").ok());
    EXPECT_FALSE(DecodeGroups("[]").ok());
}

TEST(RuleLists, UriPreparation) {
    struct Case {
        const char* url;
        const char* type;
        const char* stored;
    } cases[] = {
        {"/a?b&c", "prefix", "/a\\?b\\&c"}, {"/a?b&c", "=", "/a?b&c"},    {"?x", "keyword", "?x"},
        {"/a\\?b", "keyword", "/a\\?b"},     {"/a&amp;b", "=", "/a&b"},     {"/a&#39;b&#x4e2d;", "=", "/a'b中"},
        {"/a&nosuch;b", "=", "/a&nosuch;b"}, {"&lt;&gt;", "=", "<>"},       {"/a&amp;b", "keyword", "/a\\&b"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrepareUrl(c.url, c.type), c.stored) << c.url << " " << c.type;
    EXPECT_EQ(UrlKindLabel("suffix"), "匹配结尾");
    EXPECT_EQ(UrlKindLabel("other"), "");
}

}  // namespace
}  // namespace pl::pub::lists
