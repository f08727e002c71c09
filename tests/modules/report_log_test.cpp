// The intercept and block logs: the query's range, keyword and filters, paging, CSV export,
// clearing with the request bodies, one row's detail, reading a body, and the attack statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/common/common.h"
#include "modules/stats_fixture.h"

namespace pl::modules {
namespace {

using pl::testing::FileMode;
using pl::testing::JsonOf;
using pl::testing::LocalUnix;
using pl::testing::ReadText;
using pl::testing::WriteText;
using statseed::Block;
using statseed::Intercept;

// Ends in a slash so that names can be appended. Rows and requests carry this path as it stands;
// the tests put home.Root in front of it to reach the real file.
constexpr const char* kBodies = "/www/palisor/nginx/conf.d/waf/logs/";

// Fixture for the Report actions. Tests seed the two log tables, call an action and compare its
// reply with the rows, the export file, the body files or the operation log.
class ReportLogTest : public pl::testing::StatsTest {
protected:
    // Local time in May 2024, where day 1 is the fixture's today. Day 0 rolls back to 30 April,
    // which makes it yesterday.
    int64_t T(int h, int m = 0, int s = 0, int day = 1) { return LocalUnix(2024, 5, day, h, m, s); }

    // Three rows: two today, one yesterday.
    void Seed3() {
        // The rows are not added in time order: the list must come out as 09:30, 09:00, then
        // yesterday 08:00. The IPv6 address and the host with an ampersand are there for the
        // ip_type and filter checks.
        AddIntercept(Intercept{.time = T(9), .ip = "1.2.3.4", .ip_country = "中国", .server_name = "site_a",
                               .host = "a.test", .uri = "/x", .request_uri = "/x?q=1", .action = 1});
        AddIntercept(Intercept{.time = T(9, 30), .ip = "1.2.9.9", .ip_country = "美国", .server_name = "site_b",
                               .host = "b.test", .uri = "/y", .request_uri = "/y", .action = 3});
        AddIntercept(Intercept{.time = T(8, 0, 0, 0) /* yesterday 08:00 */, .ip = "2001:db8::1", .server_name = "site_c",
                               .host = "a&b", .uri = "/z", .request_uri = "/z", .action = 0});
    }
    // Gives an object with list and total when a page is returned, but a plain text for a refusal,
    // a clear or an export without rows.
    Json List(const std::string& body) { return Call("Report", "AttackReportLog", JsonOf(body)).res; }
    // Counts in the table itself, past the kept totals the console answers with. A failed query
    // gives -1, which no expected count can equal.
    int64_t Rows(const char* table) {
        auto r = conn_->Query(std::string("SELECT COUNT(*) AS n FROM ") + table);
        return r.ok() ? (*r)[0]["n"].get<int64_t>() : -1;
    }
    // The one export file written under the root's /tmp.
    std::string ExportFile(const std::string& lead) {
        // Matches on the start of the name, because the rest of it is not known beforehand. Stays
        // empty when nothing matches; with several matches the last one visited wins, so a test
        // should make one export per lead.
        std::string found;
        for (const auto& e : std::filesystem::directory_iterator(home.Root("/tmp")))
            if (e.path().filename().string().rfind(lead, 0) == 0) found = e.path().string();
        return found;
    }
};

TEST_F(ReportLogTest, ListRangeKeywordAndFilters) {
    Seed3();
    // A missing query_data and one that is not a text get the same refusal.
    EXPECT_EQ(Call("Report", "AttackReportLog").res, "query_data parameter error");
    EXPECT_EQ(List(R"({"query_data":5})"), "query_data parameter error");

    // An empty query_data sets no time limit, so yesterday's row is included.
    const Json all = List(R"({"query_data":""})");
    ASSERT_EQ(all["total"], 3);
    EXPECT_EQ(all["list"][0]["ip"], "1.2.9.9");
    EXPECT_EQ(all["list"][0]["ip_type"], 0);
    EXPECT_EQ(all["list"][2]["ip_type"], 1);
    // The set is compared exactly, so a column added to or dropped from the list query shows up
    // here.
    std::set<std::string> keys;
    for (const auto& [k, v] : all["list"][0].items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "time", "ip", "ip_city", "ip_country", "ip_province", "uri", "action",
                                           "server_name", "risk_type", "method", "request_uri", "host", "http_log_path",
                                           "user_agent", "ip_type"}));

    struct Case {
        std::string body;
        std::vector<std::string> ips;
    } cases[] = {
        {R"({"query_data":"abc"})", {}},
        {R"({"query_data":"today"})", {"1.2.9.9", "1.2.3.4"}},
        {R"({"query_data":"yesterday"})", {"2001:db8::1"}},
        {R"({"query_data":"20240501"})", {"1.2.9.9", "1.2.3.4"}},
        {R"({"query_data":"","keyword":"1.2","filters":[{"field":"ip","operand":"!=","values":"1.2.3.4"}]})", {"1.2.9.9"}},
        {R"({"query_data":"","keyword":"a.test"})", {"1.2.3.4"}},
        {R"({"query_data":"","keyword":"%"})", {"1.2.9.9", "1.2.3.4", "2001:db8::1"}},
        {R"({"query_data":"","filters":[{"field":"host","operand":"=","values":" a&amp;b "}]})", {"2001:db8::1"}},
        {R"({"query_data":"","filters":[{"field":"ip_country","operand":"=","values":"中国"},
            {"field":"request_uri","operand":"!=","values":"/y"}]})", {"1.2.3.4"}},
    };
    // The ips are compared in page order, newest first, and total must equal their number. An
    // unreadable range such as "abc" finds nothing rather than everything. Keyword "1.2" finds two
    // rows, and the != filter leaves 1.2.9.9. "%" works as a wildcard and finds all three. The
    // value " a&amp;b " is trimmed and unescaped before it is compared with the stored a&b. Two
    // filters must both hold.
    for (const auto& c : cases) {
        const Json page = List(c.body);
        std::vector<std::string> ips;
        for (const auto& row : page["list"]) ips.push_back(row["ip"].get<std::string>());
        EXPECT_EQ(ips, c.ips) << c.body;
        EXPECT_EQ(page["total"], c.ips.size()) << c.body;
    }
    // Three rows in pages of two leave one for page 2, while total still counts the whole result.
    const Json second = List(R"({"query_data":"","p":2,"p_size":2})");
    EXPECT_EQ(second["total"], 3);
    EXPECT_EQ(second["list"].size(), 1u);

    // A filter outside the fixed sets, or a value of another kind, fails before anything is read or
    // deleted (a text "1" is no clearing and no export).
    for (const char* bad : {R"([{"field":"server_name","operand":"=","values":"x"}])",
                            R"([{"field":"ip","operand":"like","values":"x"}])", R"(["ip"])",
                            R"({"field":"ip","operand":"=","values":"1.2.3.4"})",
                            R"([{"field":"ip","operand":"=","values":["1.2.3.4"]}])"}) {
        // clear is set on purpose: if one of these filters were dropped instead of refused, the
        // request would delete rows and the count after the loops would show it.
        EXPECT_EQ(List(std::string(R"({"query_data":"","clear":1,"filters":)") + bad + "}"), "参数错误") << bad;
    }
    for (const char* bad : {R"({"query_data":"","clear":"1"})", R"({"query_data":"","export":"1"})",
                            R"({"query_data":"","clear":1,"keyword":["1.2"]})"})
        EXPECT_EQ(List(bad), "参数错误") << bad;
    // No refused request has deleted a row.
    EXPECT_EQ(Rows("totla_log"), 3);
}

// Totals come from kept hourly figures for the hours that are over and from the time index for the
// rest; they follow the console's own clearing and rows dropped from the oldest end. A keyword or
// filter counts up to the bound and says so.
TEST_F(ReportLogTest, TotalsOfLargeLogs) {
    auto add = [&](int64_t t, const char* ip) {
        AddIntercept(Intercept{.time = t, .ip = ip, .server_name = "site_a", .host = "a.test", .uri = "/x"});
    };
    // Three rows in one second, so that a range of that single second has something to count.
    for (const char* ip : {"5.0.0.1", "5.0.0.2", "5.0.0.3"}) add(T(5, 10), ip);
    add(T(6, 30), "6.0.0.1");
    // The last second of the hour, which must be counted under 06:00 and not 07:00.
    add(T(6, 59, 59), "6.0.0.2");
    add(T(9, 40), "9.0.0.1");
    add(T(10, 5), "10.0.0.1");
    add(T(8, 0, 0, 0), "8.0.0.1");  // yesterday
    // A refusal comes back as a text, and indexing that by name would throw. The check reports it,
    // and a null is returned so that the comparison fails as well.
    auto total = [&](const std::string& query_data) {
        const Json page = List(R"({"query_data":")" + query_data + "\"}");
        EXPECT_TRUE(page.is_object()) << page;
        return page.is_object() ? page["total"] : Json();
    };
    // A custom range is two Unix seconds joined by a dash. This one holds 06:30:00 and 06:59:59.
    const std::string six_to_seven = std::to_string(T(6)) + "-" + std::to_string(T(7));
    EXPECT_EQ(total(""), 8);
    EXPECT_EQ(total("today"), 7);
    EXPECT_EQ(total(six_to_seven), 2);
    // Start and end are the same second and its three rows are found, so both ends belong to the
    // range.
    EXPECT_EQ(total(std::to_string(T(5, 10)) + "-" + std::to_string(T(5, 10))), 3);
    // Falls in the hour that is still running and arrives after totals were already asked for; the
    // next total must rise from 8 to 9.
    add(T(10, 10), "10.0.0.2");
    EXPECT_EQ(total(""), 9);
    // Since the end is inclusive, 05:00 to 06:00 minus one second takes just the 05:00 hour. Its
    // three rows go: 9 becomes 6, and today's 8 become 5.
    EXPECT_EQ(Call("Report", "AttackReportLog", JsonOf(R"({"query_data":")" + std::to_string(T(5)) + "-" +
                                                       std::to_string(T(6) - 1) + R"(","clear":1})"))
                  .res,
              "清空成功");
    EXPECT_EQ(total(""), 6);
    EXPECT_EQ(total("today"), 5);
    // Removes yesterday's only row directly in the table, as when rows drop off the oldest end.
    // The total falls to 5 and the kept 06:00 figure must still be 2.
    ASSERT_TRUE(conn_->Exec("DELETE FROM totla_log WHERE time < " + std::to_string(T(0))).ok());
    EXPECT_EQ(total(""), 5);
    EXPECT_EQ(total(six_to_seven), 2);

    // seq_1_to_10001 is a table of MariaDB's sequence engine, giving one inserted row per number:
    // one more than the bound of 10000.
    ASSERT_TRUE(conn_->Exec("INSERT INTO totla_log (time, ip, server_name) SELECT " + std::to_string(T(9, 50)) +
                            ", '9.9.9.9', 'bulk' FROM seq_1_to_10001")
                    .ok());
    for (const char* body : {R"({"query_data":"","keyword":"bulk"})",
                             R"({"query_data":"today","filters":[{"field":"ip","operand":"=","values":"9.9.9.9"}]})"}) {
        // 10001 rows match but the count stops at 10000 and total_capped says so. With no p_size
        // given, the page holds 20 rows.
        const Json page = List(body);
        EXPECT_EQ(page["total"], 10000) << body;
        EXPECT_EQ(page["total_capped"], true) << body;
        EXPECT_EQ(page["list"].size(), 20u) << body;
    }
    const Json few = List(R"({"query_data":"","keyword":"6.0.0"})");
    EXPECT_EQ(few["total"], 2);
    // An exact count leaves the field out instead of sending false.
    EXPECT_FALSE(few.contains("total_capped"));
    const Json all = List(R"({"query_data":""})");
    // Without a keyword or filter the bound does not apply: the 5 rows from before plus 10001.
    EXPECT_EQ(all["total"], 10006);
    EXPECT_FALSE(all.contains("total_capped"));

    AddBlock(Block{.time = T(4), .ip = "4.0.0.1"});
    AddBlock(Block{.time = T(10), .ip = "4.0.0.2"});
    // The block log is totalled from its own table, untouched by the rows above.
    EXPECT_EQ(Call("Report", "AttackReportIpLog", JsonOf(R"({"query_data":""})")).res["total"], 2);
}

// The kept hourly figures are taken in the background before any page asks. A row deleted behind
// the console's back in a kept hour shows which figures a page reads: kept ones stay, the engine's
// drop from the oldest end retakes only the hour where the rows now begin, a clear retakes all.
TEST_F(ReportLogTest, BackgroundCountFeedsThePages) {
    for (int64_t t : {T(8, 0, 0, 0), T(5, 10), T(5, 50), T(6, 30), T(7, 45), T(9, 40), T(10, 5)})
        AddIntercept(Intercept{.time = t, .ip = "1.1.1.1"});
    // Waiting matters: without it, the deletes below could run before the hours are counted, and
    // the figures would no longer tell kept from fresh.
    CountLogsInBackground("totla_log").wait();
    auto total = [&](const std::string& query_data) {
        return List(R"({"query_data":")" + query_data + "\"}")["total"];
    };
    // Six rows are left, but the total stays 7 because the 06:00 hour is over and its figure is
    // not taken again.
    ASSERT_TRUE(conn_->Exec("DELETE FROM totla_log WHERE time = " + std::to_string(T(6, 30))).ok());
    EXPECT_EQ(total(""), 7);  // 06:00 still kept with its row
    // Cuts through the middle of the 05:00 hour. What remains is 05:50, the deleted row still kept
    // under 06:00, 07:45, 09:40 and 10:05, which makes 5.
    ASSERT_TRUE(conn_->Exec("DELETE FROM totla_log WHERE time < " + std::to_string(T(5, 30))).ok());
    EXPECT_EQ(total(""), 5);  // yesterday and 05:10 gone, 05:00 counted again, 06:00 kept
    EXPECT_EQ(total("today"), 5);
    // Clears only 10:05, but every figure is retaken afterwards, so the 06:30 row disappears from
    // the total too: 5 becomes 3, not 4.
    EXPECT_EQ(Call("Report", "AttackReportLog", JsonOf(R"({"query_data":")" + std::to_string(T(10)) + "-" +
                                                       std::to_string(T(10, 59)) + R"(","clear":1})"))
                  .res,
              "清空成功");
    EXPECT_EQ(total(""), 3);  // 05:50, 07:45, 09:40
}

// A keyword or filter counts among the newest kLogScanRows rows of the range only; older matching
// rows still come on the pages, and a total cut short covers every page that has rows.
TEST_F(ReportLogTest, FilteredCountStopsAtTheNewestRows) {
    AddIntercept(Intercept{.time = T(9, 30), .ip = "9.0.0.1", .server_name = "needle"});
    AddIntercept(Intercept{.time = T(9, 31), .ip = "9.0.0.2", .server_name = "needle"});
    int second = 3;
    for (const char* ip : {"8.0.0.1", "8.0.0.2", "8.0.0.3"})  // yesterday
        AddIntercept(Intercept{.time = T(8, 0, second--, 0), .ip = ip, .server_name = "needle"});
    // As many rows as the scan reads, spread over 08:00:00 to 08:59:59 today. The newest
    // kLogScanRows rows are therefore the two needles of 09:30 and 09:31 and all but two of these;
    // yesterday's three needles lie beyond the scan.
    ASSERT_TRUE(conn_->Exec("INSERT INTO totla_log (time, ip, server_name) SELECT " + std::to_string(T(8)) +
                            " + seq % 3600, '7.7.7.7', 'hay' FROM seq_1_to_" + std::to_string(kLogScanRows))
                    .ok());
    struct Case {
        std::string body;
        // The scan finds 2 needles, and the page can raise that. With p_size 2, page 1 is full and
        // more rows follow, so the total is 2 + 1 = 3. Page 3 starts after 4 rows and shows one,
        // giving 5. Page 4 shows none, so the scan's 2 stands.
        int64_t total;
        // "today" holds two rows more than the scan reads, so its 2 is marked as capped although
        // it happens to be right. "yesterday" has three rows in all and is counted exactly.
        bool capped;
        // The rows of the page itself, which are found without regard to the scan limit.
        std::vector<std::string> ips;
    } cases[] = {
        {R"({"query_data":"","keyword":"needle"})", 5, true, {"9.0.0.2", "9.0.0.1", "8.0.0.1", "8.0.0.2", "8.0.0.3"}},
        {R"({"query_data":"today","keyword":"needle"})", 2, true, {"9.0.0.2", "9.0.0.1"}},
        {R"({"query_data":"","keyword":"needle","p":1,"p_size":2})", 3, true, {"9.0.0.2", "9.0.0.1"}},
        {R"({"query_data":"","keyword":"needle","p":3,"p_size":2})", 5, true, {"8.0.0.3"}},
        {R"({"query_data":"","keyword":"needle","p":4,"p_size":2})", 2, true, {}},
        // The range holds fewer rows than the scan: counted exactly.
        {R"({"query_data":"yesterday","keyword":"needle"})", 3, false, {"8.0.0.1", "8.0.0.2", "8.0.0.3"}},
        {R"({"query_data":"","filters":[{"field":"ip","operand":"=","values":"7.7.7.7"}],"p_size":1})", kLogCountBound,
         true, {"7.7.7.7"}},
    };
    for (const auto& c : cases) {
        const Json page = List(c.body);
        std::vector<std::string> ips;
        for (const auto& row : page["list"]) ips.push_back(row["ip"].get<std::string>());
        EXPECT_EQ(ips, c.ips) << c.body;
        EXPECT_EQ(page["total"], c.total) << c.body;
        // A missing total_capped counts as not capped.
        EXPECT_EQ(page.value("total_capped", false), c.capped) << c.body;
    }
    // No keyword, so neither limit applies: all the filler rows and the five needles.
    EXPECT_EQ(List(R"({"query_data":""})")["total"], kLogScanRows + 5);
}

TEST_F(ReportLogTest, BlockListDetailAndMissingRows) {
    // The new row's id is kept for the detail request further down.
    const int64_t id = AddBlock(Block{.time = T(9), .ip = "5.5.5.5", .block_type = "cc"});
    const Json page = Call("Report", "AttackReportIpLog", R"({"query_data":"today"})").res;
    ASSERT_EQ(page["total"], 1);
    EXPECT_EQ(page["list"][0]["block_status"], 1);
    EXPECT_EQ(page["list"][0]["block_type"], "cc");

    auto info = Call("Report", "AttackReportIpLogInfo", JsonOf("{\"id\":" + std::to_string(id) + "}"));
    EXPECT_EQ(info.res["ip"], "5.5.5.5");
    // The detail carries columns that the list does not need.
    EXPECT_TRUE(info.res.contains("ip_longitude"));  // every column
    // An id without a row gives null, and for the intercept log the code is checked to be 0 as
    // well, so a missing row is not an error.
    EXPECT_TRUE(Call("Report", "AttackReportIpLogInfo", R"({"id":999})").res.is_null());
    EXPECT_EQ(Call("Report", "AttackReportLogInfo", R"({"id":1})").code, 0);
    EXPECT_TRUE(Call("Report", "AttackReportLogInfo", R"({"id":1})").res.is_null());
}

TEST_F(ReportLogTest, InterceptExportIsAQuotedCsvFileOfEveryMatchingRow) {
    // With no rows the reply is a text and not a download.
    EXPECT_EQ(List(R"({"query_data":"","export":1})"), "无数据可导出");
    // Each text field needs quoting for another reason: a line break, a leading space, a comma and
    // inner quotes, which must come out doubled.
    AddIntercept(Intercept{.time = T(9, 0, 7), .ip = "1.1.1.1", .ip_country = "two\nlines", .server_name = " lead",
                           .uri = "/a,b", .action = 1, .risk_type = "say \"x\""});
    // Together with the row above, the actions 1, 3 and 0 cover the labels 观察, 拦截 and 未知.
    AddIntercept(Intercept{.time = T(8), .ip = "2.2.2.2", .server_name = "s", .uri = "/", .action = 3});
    AddIntercept(Intercept{.time = T(7), .ip = "3.3.3.3", .server_name = "s", .uri = "/", .action = 0});

    auto r = Call("Report", "AttackReportLog", R"({"query_data":"today","export":1})");
    // The cast gives null when the reply is not a download, and the ASSERT then stops before it is
    // used.
    auto dl = std::dynamic_pointer_cast<core::DownloadResponse>(r.raw);
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->Filename, "拦截日志.csv");
    const std::string path = ExportFile("intercept_log_2024_5_1");
    ASSERT_FALSE(path.empty());
    // Month and day are written without leading zeros; three more characters and ".csv" follow the
    // lead.
    EXPECT_EQ(common::BaseName(path).size(), std::string("intercept_log_2024_5_1").size() + 3 + 4);
    // The exported log is readable and writable by its owner only.
    EXPECT_EQ(FileMode(path), 0600u);
    // The whole file is compared: header, newest row first, and quotes only around the fields that
    // need them. An empty region stays an empty field.
    EXPECT_EQ(ReadText(path),
              "访问时间,状态,域名,url,攻击ip,地区,攻击类型\n"
              "2024-05-01 09:00:07,观察,\" lead\",\"/a,b\",1.1.1.1,\"two\nlines\",\"say \"\"x\"\"\"\n"
              "2024-05-01 08:00:00,拦截,s,/,2.2.2.2,,sql\n"
              "2024-05-01 07:00:00,未知,s,/,3.3.3.3,,sql\n");
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"拦截日志导出成功"})"));
}

TEST_F(ReportLogTest, ExportReadsInBatchesWithoutLosingRowsOfTheSameSecond) {
    Json rows = Json::array();
    for (int i = 0; i < 4500; ++i) {
        // The first 2600 rows share one second and the other 1900 have a second each. Where a
        // batch ends inside the shared second, going on by time alone would skip or repeat rows.
        Intercept in{.time = i < 2600 ? T(9) : T(9) - i, .ip = "1.1.1.1", .uri = "/n" + std::to_string(i)};
        rows.push_back(ToJson(in));
    }
    ASSERT_TRUE(conn_->NewQuery().Table("totla_log").InsertAll(rows).ok());
    auto r = Call("Report", "AttackReportLog", R"({"query_data":"","export":1})");
    ASSERT_TRUE(std::dynamic_pointer_cast<core::DownloadResponse>(r.raw));
    const std::string text = ReadText(ExportFile("intercept_log_"));
    std::set<std::string> uris;
    // Starts behind the header line, so that only data rows are counted.
    size_t lines = 0, start = text.find('\n') + 1;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // Cuts out the uri, from "/n" up to the comma before the ip, for example "/n17". It is
        // different for each row and so identifies it.
        uris.insert(line.substr(line.find("/n"), line.find(",1.1.1.1") - line.find("/n")));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 4500u);
    // The line count alone could hide one row lost and another repeated; the set of distinct uris
    // rules that out.
    EXPECT_EQ(uris.size(), 4500u);
}

TEST_F(ReportLogTest, BlockExportStatusAndDuration) {
    // The fixture's present moment, against which the export decides whether a block has run out.
    const int64_t now = T(10, 15, 30);
    // Status 1, but 1000 + 60 seconds is long past, so it is exported as 已解封.
    AddBlock(Block{.time = 1000, .ip = "1.1.1.1", .server_name = "s", .uri = "/", .blocking_time = 60, .block_status = 1});
    // Ends 50 seconds from now and is still active: 封锁中.
    AddBlock(Block{.time = now - 10, .ip = "2.2.2.2", .server_name = "s", .uri = "/", .blocking_time = 60, .block_status = 1});
    // Status 0 means 已解封, even though 580 of its 600 seconds remain.
    AddBlock(Block{.time = now - 20, .ip = "3.3.3.3", .server_name = "s", .uri = "/", .blocking_time = 600, .block_status = 0});
    // An unlisted status gives 未知 although its 5 seconds are over, so the status is looked at
    // before the time.
    AddBlock(Block{.time = now - 30, .ip = "4.4.4.4", .server_name = "s", .uri = "/", .blocking_time = 5, .block_status = 5});
    auto r = Call("Report", "AttackReportIpLog", R"({"query_data":"","export":1})");
    auto dl = std::dynamic_pointer_cast<core::DownloadResponse>(r.raw);
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->Filename, "封锁记录.csv");
    const std::string text = ReadText(ExportFile("blockade_log_2024_5_1"));
    // The oldest row (time 1000) comes last; its block ended long ago.
    EXPECT_EQ(text.substr(0, text.rfind("1970-01-01")),
              "封锁时间,封锁状态,封锁时长,攻击ip,地区,域名,url,攻击类型\n"
              "2024-05-01 10:15:20,封锁中,60s,2.2.2.2,,s,/,cc\n"
              "2024-05-01 10:15:10,已解封,600s,3.3.3.3,,s,/,cc\n"
              "2024-05-01 10:15:00,未知,5s,4.4.4.4,,s,/,cc\n");
    EXPECT_NE(text.find(",已解封,60s,1.1.1.1,,s,/,cc\n"), std::string::npos);
    EXPECT_EQ(OptRows().back()["content"], "封锁日志导出成功");
}

TEST_F(ReportLogTest, ClearingRemovesOnlyTheBodiesOfClearedInterceptRows) {
    const std::string body_today = std::string(kBodies) + "2024-05-01/a.log";
    const std::string body_old = std::string(kBodies) + "2024-04-30/b.log";
    WriteText(home.Root(body_today), "POST a");
    WriteText(home.Root(body_old), "POST b");
    // Lies outside the body folder; three rows below point at it or its folder in different ways,
    // and it must outlive every clearing.
    WriteText(home.Root("/outside/keep.txt"), "keep");
    // A link within the body folder that leads out of it.
    ASSERT_EQ(::symlink(home.Root("/outside").c_str(), home.Root(std::string(kBodies) + "link").c_str()), 0);
    // The only one of today's rows whose body may be deleted.
    AddIntercept(Intercept{.time = T(9), .ip = "1.1.1.1", .http_log_path = body_today});
    AddIntercept(Intercept{.time = T(9), .ip = "1.1.1.2", .http_log_path = "/outside/keep.txt"});
    // kBodies is six folders deep, so six steps up reach the root and the path ends at /outside.
    AddIntercept(Intercept{.time = T(9), .ip = "1.1.1.3", .http_log_path = std::string(kBodies) + "../../../../../../outside"});
    // By its text this path is inside the folder; only following the link shows that it is not.
    AddIntercept(Intercept{.time = T(9), .ip = "1.1.1.4", .http_log_path = std::string(kBodies) + "link/keep.txt"});
    // Yesterday's row, which the clearing of today must keep together with its body.
    AddIntercept(Intercept{.time = T(9, 0, 0, 0), .ip = "1.1.1.5", .http_log_path = body_old});

    EXPECT_EQ(List(R"({"query_data":"today","clear":1})"), "清空成功");
    // All four rows of today go, including those whose files are left alone.
    EXPECT_EQ(Rows("totla_log"), 1);
    EXPECT_FALSE(common::PathExists(home.Root(body_today)));
    EXPECT_TRUE(common::PathExists(home.Root(body_old)));
    EXPECT_EQ(ReadText(home.Root("/outside/keep.txt")), "keep");
    EXPECT_EQ(OptRows().back(), JsonOf(R"({"log_type":18,"content":"拦截日志清空成功"})"));

    // Clearing blocks, with or without a range, takes rows only: the intercept row still
    // shows its body, even when a block row names the same file.
    AddBlock(Block{.time = T(9), .ip = "1.1.1.5", .http_log_path = body_old});
    AddBlock(Block{.time = 5, .ip = "9.9.9.9", .http_log_path = body_old});
    // "today" takes the row of 09:00, and the empty range then takes the one from second 5.
    for (const char* range : {"today", ""}) {
        const std::string body = std::string(R"({"clear":1,"query_data":")") + range + R"("})";
        EXPECT_EQ(Call("Report", "AttackReportIpLog", JsonOf(body)).res, "清空成功");
        EXPECT_EQ(OptRows().back()["content"], "封锁日志清空成功");
    }
    EXPECT_EQ(Rows("blocking_ip"), 0);
    // Read through the console, with the path as the row stores it and without the root in front.
    EXPECT_EQ(Call("Report", "GetFileContent", JsonOf(R"({"path":")" + body_old + R"("})")).res,
              JsonOf(R"({"post_http_log":"POST b"})"));

    // The whole intercept log: every row, and the folder emptied (kept for the engine).
    EXPECT_EQ(List(R"({"query_data":"","clear":1})"), "清空成功");
    EXPECT_EQ(Rows("totla_log"), 0);
    EXPECT_TRUE(common::IsDir(home.Root(kBodies)));
    // The link is gone as well, but it was removed as a link: the file behind it is checked next.
    EXPECT_TRUE(std::filesystem::is_empty(home.Root(kBodies)));
    EXPECT_EQ(ReadText(home.Root("/outside/keep.txt")), "keep");
}

TEST_F(ReportLogTest, FileContentOnlyInsideTheRequestBodyFolder) {
    WriteText(home.Root(std::string(kBodies) + "2024-05-01/a.log"), "user=1");
    // This file really exists, so an empty answer for it comes from the folder check and not from
    // a missing file.
    WriteText(home.Root("/www/palisor/nginx/conf.d/waf/config/config.json"), "{\"route_token\":\"secret\"}");
    ASSERT_EQ(::symlink(home.Root("/www/palisor/nginx/conf.d/waf/config/config.json").c_str(),
                        home.Root(std::string(kBodies) + "evil.log").c_str()),
              0);
    struct Case {
        std::string path, text;
    } cases[] = {
        {std::string(kBodies) + "2024-05-01/a.log", "user=1"},
        {std::string(kBodies) + "2024-05-01/../2024-05-01/a.log", "user=1"},
        {"/etc/passwd", ""},
        {std::string(kBodies) + "../config/config.json", ""},
        {std::string(kBodies) + "evil.log", ""},
        {std::string(kBodies) + "missing.log", ""},
        {std::string(kBodies) + "2024-05-01", ""},
        {"2024-05-01/a.log", ""},
    };
    // Where the path really ends decides. Dots that stay inside the folder are accepted; dots or a
    // link leading out, a missing file, a folder and a relative path all get the same empty text,
    // so the caller cannot tell them apart.
    for (const auto& c : cases) {
        auto r = Call("Report", "GetFileContent", JsonOf(R"({"path":")" + c.path + R"("})"));
        EXPECT_EQ(r.res, JsonOf(R"({"post_http_log":")" + c.text + R"("})")) << c.path;
    }
    // An empty path is refused as a missing parameter, with a text in place of the object.
    EXPECT_EQ(Call("Report", "GetFileContent", R"({"path":""})").res, "缺少参数：path");
}

TEST_F(ReportLogTest, AttackStatisticsOverARange) {
    for (int i = 0; i < 3; ++i)
        AddIntercept(Intercept{.time = T(9, i), .ip = "1.1.1.1", .uri = "/x", .risk_type = "sql"});
    // The first second of today, which must count for today and not for yesterday.
    AddIntercept(Intercept{.time = T(0, 0, 0), .ip = "2.2.2.2", .uri = "/y", .risk_type = "xss"});
    // This row and the next sit on the last and the first second of yesterday.
    AddIntercept(Intercept{.time = T(23, 59, 59, 0), .ip = "3.3.3.3", .uri = "/old", .risk_type = "xss"});
    AddIntercept(Intercept{.time = T(0, 0, 0, 0), .ip = "3.3.3.3", .uri = "/old2", .risk_type = "xss"});

    // Sent without a body, which means today.
    auto today = Call("Report", "AttackReportCount");
    ASSERT_EQ(today.code, 0) << today.res;
    EXPECT_EQ(today.res["ip"].size(), 2u);
    EXPECT_EQ(today.res["ip"][0]["ip"], "1.1.1.1");
    EXPECT_EQ(today.res["ip"][0]["visits"], 3);
    // Each group is sorted by its count, largest first: three sql rows, then one xss row.
    EXPECT_EQ(today.res["type"], JsonOf(R"([{"risk_type":"sql","type_total":3},{"risk_type":"xss","type_total":1}])"));
    EXPECT_EQ(today.res["uri"], JsonOf(R"([{"uri":"/x","uri_total":3},{"uri":"/y","uri_total":1}])"));
    auto yesterday = Call("Report", "AttackReportCount", R"({"query_data":"yesterday"})");
    EXPECT_EQ(yesterday.res["uri"].size(), 2u);  // both ends of the day
    // An unreadable range still returns all three lists, each empty, so a page can draw them
    // without a special case.
    EXPECT_EQ(Call("Report", "AttackReportCount", R"({"query_data":"abc"})").res, JsonOf(R"({"type":[],"ip":[],"uri":[]})"));

    // This action returns an object with one entry per uri: /old and /old2 here.
    auto uri_y = Call("Report", "AttackReportUri", R"({"query_data":"yesterday"})");
    ASSERT_EQ(uri_y.code, 0);
    EXPECT_EQ(uri_y.res.size(), 2u);
    auto uri_t = Call("Report", "AttackReportUri", R"({"query_data":"today"})");
    EXPECT_EQ(uri_t.res.size(), 2u);
    // Rows are listed one by one under their uri, not counted, so /x holds all three.
    EXPECT_EQ(uri_t.res["/x"].size(), 3u);
    EXPECT_FALSE(uri_t.res.contains("/old"));
    EXPECT_TRUE(uri_t.res["/y"][0].contains("filter_rule"));
    // For an unreadable range the result is an empty object, matching the shape it has when there
    // are rows.
    EXPECT_EQ(Call("Report", "AttackReportUri", R"({"query_data":"abc"})").res, Json::object());
}

}  // namespace
}  // namespace pl::modules
