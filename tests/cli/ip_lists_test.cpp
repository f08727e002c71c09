// The engine's allow and deny lists from the command line.
#include <chrono>

#include "cli/cli_fixture.h"
#include "support/manual_clock.h"

namespace pl::cli {
namespace {

// The pinned time in seconds. New entries carry it as their fourth field, which makes their place
// in the sorted list predictable.
constexpr int64_t kNow = 1712345678;

class CliLists : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        clock_ = std::make_unique<pl::testing::ManualClock>(pl::testing::ManualClock::At(kNow));
    }
    void TearDown() override {
        clock_.reset();
        CliTest::TearDown();
    }
    std::string ReadRule(const std::string& file) { return pl::testing::ReadText(RulePath(file)); }
    Json List(const std::string& file) { return JsonDecode(ReadRule(file)).value(); }
    Json OptLogs() { return Rows("SELECT uid, log_type, content FROM pl_logs ORDER BY id"); }
    // Counts just the requests that match in method, target and token, so a call with the wrong
    // token shows up as a missing one.
    size_t EngineCalls() {
        size_t n = 0;
        for (const auto& r : engine_.Received())
            if (r.method == "POST" && r.target == "/updateinfo?types=rule" && r.body == "token=engine-token") ++n;
        return n;
    }
    // Builds a row in the shape that OptLogs selects, so logs can be compared as whole JSON
    // values. The expected user id is 1.
    static Json Log(int64_t type, const std::string& content) {
        return Json{{"uid", 1}, {"log_type", type}, {"content", content}};
    }

    std::unique_ptr<pl::testing::ManualClock> clock_;
};

// Equal start and end addresses give a single-address entry. The entry is checked field by field
// because the engine file has no key names, only positions.
TEST_F(CliLists, AddsIpv4EntriesAndTellsTheEngine) {
    auto r = RunCli({"add_ip_list", "0", "0", "10.0.0.1", "10.0.0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "设置成功!\n");
    Json list = List("ip_white.json");
    ASSERT_EQ(list.size(), 1u);
    const Json& e = list[0];
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[0], 167772161);
    EXPECT_EQ(e[1], 167772161);
    EXPECT_EQ(e[2], "");
    EXPECT_EQ(e[3], kNow);
    EXPECT_EQ(e[4], 1);
    EXPECT_EQ(e[5], 0);
    EXPECT_EQ(e[6], "v4");
    // The last field is the entry's index, the value by which delete_ip finds it.
    EXPECT_EQ(e[7].get<std::string>().size(), 20u);
    // Compact, numbers as plain integers.
    EXPECT_EQ(ReadRule("ip_white.json").rfind("[[167772161,167772161,\"\",1712345678,1,0,\"v4\",\"", 0), 0u);

    r = RunCli({"add_ip_list", "0", "1", "10.0.0.1", "10.0.0.9"});
    EXPECT_EQ(r.out, "设置成功!\n");
    EXPECT_EQ(List("ip_black.json")[0][1], 167772169);

    // Type 12 belongs to the allow list and 13 to the deny list. A range with equal ends is logged
    // as one address, any other as start-end.
    EXPECT_EQ(OptLogs(), (Json{Log(12, "IP白名单设置【10.0.0.1】成功"), Log(13, "IP黑名单设置【10.0.0.1-10.0.0.9】成功")}));
    EXPECT_EQ(EngineCalls(), 2u);

    // With the end left out, the start stands for both, so this repeats the first entry and is
    // refused.
    r = RunCli({"add_ip_list", "0", "0", "10.0.0.1"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "IP已添加\n");
    EXPECT_EQ(List("ip_white.json").size(), 1u);
}

// IPv6 entries keep their text, including the prefix length, and leave the second field empty. The
// fourth argument is ignored for them.
TEST_F(CliLists, AddsIpv6EntriesAndFindsThemByText) {
    auto r = RunCli({"add_ip_list", "1", "1", "2001:db8::/64", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "设置成功!\n");
    const Json e = List("ip_black.json")[0];
    EXPECT_EQ(e[0], "2001:db8::/64");
    EXPECT_EQ(e[1], "");
    EXPECT_EQ(e[6], "v6");
    EXPECT_EQ(OptLogs(), (Json{Log(13, "IP黑名单设置【2001:db8::/64】成功")}));

    // The stored text contains the plain address.
    r = RunCli({"add_ip_list", "1", "1", "2001:db8::"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "IP已添加\n");
    // No stored text contains this address, so it is added as a second entry.
    EXPECT_EQ(RunCli({"add_ip_list", "1", "1", "2001:db9::1"}).out, "设置成功!\n");
    EXPECT_EQ(List("ip_black.json").size(), 2u);
}

// Both lists start with the same known text, so any write, even a mere reformatting, would show in
// the comparison at the end.
TEST_F(CliLists, RejectedAdditionsChangeNothing) {
    const std::string seeded = R"([[1,1,"",5,1,0,"v4","aaaaaaaaaaaaaaaaaaaa"]])";
    pl::testing::WriteText(RulePath("ip_white.json"), seeded);
    pl::testing::WriteText(RulePath("ip_black.json"), seeded);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The rows go from missing arguments to wrong values. For IPv4, an octet over 255, a leading
    // zero and a mapped IPv6 form are all refused. For IPv6, prefixes of 4 and 129 are out of
    // range, while one that is no number gives the parser's text. The two leading flags are
    // compared as text, so "00" is not "0". With no arguments at all the command fails without
    // output.
    const Case cases[] = {
        {{}, ""},
        {{"0"}, "起始IP不能为空\n"},
        {{"0", "0"}, "起始IP不能为空\n"},
        {{"0", "0", ""}, "起始IP不能为空\n"},
        {{"0", "0", "10.0.0.9", "10.0.0.1"}, "起始IP不能大于结束IP\n"},
        {{"0", "0", "10.0.0.256"}, "IP格式不合法\n"},
        {{"0", "0", "010.0.0.1"}, "IP格式不合法\n"},
        {{"0", "0", "::ffff:10.0.0.1"}, "IP格式不合法\n"},
        {{"0", "0", "10.0.0.1", "10.0.1"}, "IP格式不合法\n"},
        {{"0", "0", "2001:db8::1"}, "IP格式不合法\n"},
        {{"1", "1", "2001:db8::/4"}, "IP格式不合法\n"},
        {{"1", "1", "2001:db8::/129"}, "IP格式不合法\n"},
        {{"1", "1", "2001:db8::/64/8"}, "IP格式不合法\n"},
        {{"1", "1", "2001:db8::/x"}, "parsing \"x\": invalid syntax\n"},
        {{"1", "1", "2001:db8::/"}, "parsing \"\": invalid syntax\n"},
        {{"1", "1", "2001:zz8::/64"}, "IP格式不正确\n"},
        {{"1", "1", "10.0.0.1"}, "IP格式不正确\n"},
        {{"2", "0", "10.0.0.1"}, "参数不合法!\n"},
        {{"0", "2", "10.0.0.1"}, "参数不合法!\n"},
        {{"0", "00", "10.0.0.1"}, "参数不合法!\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add_ip_list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(JsonDump(Json(args)));
        auto r = RunCli(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(ReadRule("ip_white.json"), seeded);
    EXPECT_EQ(ReadRule("ip_black.json"), seeded);
    // A refused addition leaves no log row and does not call the engine.
    EXPECT_TRUE(OptLogs().empty());
    EXPECT_EQ(EngineCalls(), 0u);
}

// The seeded times are kNow - 10, kNow + 10 and kNow - 5, so they are out of order on purpose. The
// new entry at kNow has to land second, giving +10, 0, -5, -10.
TEST_F(CliLists, AdditionKeepsOtherEntriesSortsNewestFirstAndEscapesText) {
    pl::testing::WriteText(RulePath("ip_white.json"),
                           R"([[1,1,"old <b>&",)" + std::to_string(kNow - 10) +
                               R"(,1,3,"v4","a1"],["grp","","",)" + std::to_string(kNow + 10) +
                               R"(,1,0,"ip_group","a2"],[2,2,"seven",)" + std::to_string(kNow - 5) + R"(,0,0,"v4"]])");
    ASSERT_EQ(RunCli({"add_ip_list", "0", "0", "10.0.0.1"}).out, "设置成功!\n");
    const std::string text = ReadRule("ip_white.json");
    const Json list = JsonDecode(text).value();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0][6], "ip_group");
    EXPECT_EQ(list[1][0], 167772161);
    // This entry has seven fields and no index. It must come back unchanged, not padded or
    // dropped.
    EXPECT_EQ(list[2], (Json{2, 2, "seven", kNow - 5, 0, 0, "v4"}));
    EXPECT_EQ(list[3][2], "old <b>&");
    // The characters <, > and & are escaped in the file text, although decoding gives the same
    // string as before.
    EXPECT_NE(text.find(R"("old \u003cb\u003e\u0026")"), std::string::npos) << text;
}

TEST_F(CliLists, UnreadableListsAreNotOverwritten) {
    // Four kinds of unusable content: cut-off JSON, an object, an array whose items are not
    // arrays, and an empty file. An empty file is an error, whereas a missing one counts as an
    // empty list.
    for (const std::string bad : {"{", R"({"a":1})", R"([1,2])", ""}) {
        pl::testing::WriteText(RulePath("ip_black.json"), bad);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"add_ip_list", "0", "1", "10.0.0.1"}, {"get_ip", "1"}, {"delete_ip", "1", "x"}}) {
            auto r = RunCli(args);
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.out, "读取文件失败!\n") << bad << " " << args[0];
        }
        EXPECT_EQ(ReadRule("ip_black.json"), bad);
    }
}

TEST_F(CliLists, GetIpPrintsTheListOnOneLine) {
    auto r = RunCli({"get_ip", "0"});
    EXPECT_EQ(r.status, 0);
    // The file does not exist yet, and that reads as an empty list rather than a failure.
    EXPECT_EQ(r.out, "[]\n");

    // The rows cover each kind of entry and number: a range, a group, an IPv6 text, and a
    // seven-field row with fractions.
    pl::testing::WriteText(RulePath("ip_black.json"),
                           R"([[167772161,167772169,"",1712345678,1,0,"v4","idx1"],)"
                           R"(["grp","","",1,1,0,"ip_group","idx2"],)"
                           R"(["2001:db8::/64","","note",1700000000,1,1000000,"v6","idx3"],)"
                           R"([167772161,167772161,"x",123456,0.5,0.00001,"v4"]])");
    r = RunCli({"GET_IP", "1"});
    EXPECT_EQ(r.status, 0);
    // The group entry is left out and addresses are turned back into dotted form. Numbers are
    // printed as floating point, so 1712345678 becomes 1.712345678e+09 while 123456 stays plain.
    // An empty field still takes its place, which leaves two blanks in a row.
    EXPECT_EQ(r.out,
              "[[10.0.0.1 10.0.0.9  1.712345678e+09 1 0 v4 idx1] "
              "[2001:db8::/64  note 1.7e+09 1 1e+06 v6 idx3] "
              "[10.0.0.1 10.0.0.1 x 123456 0.5 1e-05 v4]]\n");

    for (const auto& [args, out] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"get_ip"}, "参数不能为空\n"}, {{"get_ip", "2"}, "参数不合法!\n"}, {{"get_ip", "01"}, "参数不合法!\n"}}) {
        r = RunCli(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, out);
    }
}

TEST_F(CliLists, DeleteIpRemovesEveryEntryWithTheIndex) {
    // Two entries of different kinds share one index, and both have to go while the third stays.
    pl::testing::WriteText(RulePath("ip_black.json"),
                           R"([[167772161,167772169,"",3,1,0,"v4","dup"],)"
                           R"(["2001:db8::/64","","",2,1,0,"v6","dup"],)"
                           R"([167772161,167772161,"",1,1,0,"v4","keep"]])");
    auto r = RunCli({"delete_ip", "1", "dup"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "删除成功\n");
    EXPECT_EQ(List("ip_black.json"), (Json{Json{167772161, 167772161, "", 1, 1, 0, "v4", "keep"}}));
    // One log row names all the removed entries; the IPv6 one comes first here although it is
    // second in the file.
    EXPECT_EQ(OptLogs(), (Json{Log(13, "IP黑名单删除【2001:db8::/64,10.0.0.1-10.0.0.9】")}));
    EXPECT_EQ(EngineCalls(), 1u);

    // Nothing matches: the (missing) file is still written, the engine told and the log kept.
    r = RunCli({"delete_ip", "0", "nothing"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "删除成功\n");
    EXPECT_EQ(ReadRule("ip_white.json"), "[]");
    // With nothing removed, the brackets in the log text stay empty.
    EXPECT_EQ(OptLogs()[1], Log(12, "IP白名单删除【】"));
    EXPECT_EQ(EngineCalls(), 2u);
}

TEST_F(CliLists, DeleteIpArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Too few arguments get a message, but a list number other than the exact text "0" or "1"
    // fails without one.
    const Case cases[] = {
        {{"delete_ip"}, "参数不能为空\n"},
        {{"delete_ip", "0"}, "参数不能为空\n"},
        {{"delete_ip", "00", "x"}, ""},
        {{"delete_ip", "3", "x"}, ""},
    };
    for (const auto& c : cases) {
        auto r = RunCli(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
    // The refusal comes before any write, so the file is not created.
    EXPECT_FALSE(std::filesystem::exists(RulePath("ip_white.json")));
    EXPECT_TRUE(OptLogs().empty());
}

// One number ties everything together: list i is files[i], is called names[i] and is logged with
// type 12 + i, so 0 gives 12 and 5 gives 17. The arrays must keep the same order.
TEST_F(CliLists, ClearList) {
    const char* files[] = {"ip_white.json", "ip_black.json", "ua_white.json",
                           "ua_black.json", "url_white.json", "url_black.json"};
    const char* names[] = {"IP白名单", "IP黑名单", "UA白名单", "UA黑名单", "URI白名单", "URI黑名单"};
    // Any content other than "[]" will do here, so that a cleared file can be told from an
    // untouched one.
    for (const char* f : files) pl::testing::WriteText(RulePath(f), "[[1]]");

    for (const auto& bad : std::vector<std::vector<std::string>>{{"6"}, {"00"}, {""}, {"-1"}}) {
        auto r = RunCli({"clear_list", bad[0]});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "参数不合法!\n") << bad[0];
    }
    auto r = RunCli({"clear_list"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "参数不能为空\n");
    for (const char* f : files) EXPECT_EQ(ReadRule(f), "[[1]]");

    Json logs = Json::array();
    for (int i = 0; i < 6; ++i) {
        r = RunCli({"clear_list", std::to_string(i)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("清空") + names[i] + "成功\n");
        EXPECT_EQ(ReadRule(files[i]), "[]");
        logs.push_back(Log(12 + i, std::string("清空") + names[i] + "成功"));
    }
    EXPECT_EQ(OptLogs(), logs);
    EXPECT_EQ(EngineCalls(), 6u);
}

TEST_F(CliLists, AnEngineThatNeverAnswersDoesNotHoldTheCommand) {
    // The handler returns no reply, so the request is received but never answered.
    pl::testing::StubHttpServer silent([](const pl::testing::StubRequest&) { return std::optional<std::string>(); });
    // Replaces the address that SetUp put there; the fixture's TearDown removes it as usual.
    setenv("PALISOR_ENGINE_URL", silent.Url("").c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    auto r = RunCli({"add_ip_list", "0", "0", "10.0.0.1"});
    const auto took = std::chrono::steady_clock::now() - started;
    // The entry is already saved when the engine is told, so silence from the engine does not turn
    // the command into a failure.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "设置成功!\n");
    EXPECT_EQ(List("ip_white.json").size(), 1u);
    // Exactly one request arrives: the call is not repeated after its time runs out.
    EXPECT_EQ(silent.Received().size(), 1u);
    // The engine call gives up after its 2-second limit; far below this bound unless it hangs.
    EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace pl::cli
