// Route inputs refused before anything is written, across the route families: a body field of
// another JSON type than the route reads (a word where a number is due, a number where a text
// is, an object where a list is), and a site id that is a path word where ids are stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "modules/customize.h"
#include "modules/exclusive_rules.h"
#include "modules/ip_group.h"
#include "modules/limit.h"
#include "modules/man_machine.h"
#include "modules/nginx.h"
#include "modules/opt_log.h"
#include "modules/overview.h"
#include "modules/replacement.h"
#include "modules/report.h"
#include "modules/speed.h"
#include "modules/waf_rules_fixture.h"

namespace pl::testing {
namespace {

// Every file under the engine's and the site store's folders and the console's ./tmp, with its
// bytes.
std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const std::string& root : {common::HostPath("/www/palisor"), common::AbsPath("./tmp")}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) out[it->path().string()] = ReadText(it->path().string());
    }
    return out;
}

class ParamKinds : public WafrulesTest {
protected:
    void SetUp() override {
        WafrulesTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
        modules::RegisterLimit();
        modules::RegisterExclusive();
        modules::RegisterManm();
        modules::RegisterInset();
        modules::RegisterReplace();
        modules::RegisterSpeed();
        modules::RegisterReport();
        modules::RegisterOptLog();
        modules::RegisterOverview();
        modules::RegisterCustomize();
        modules::RegisterNginx();
        WriteRule("ip_white.json", "[]");
        WriteRule("ip_black.json", "[]");
        WriteRule("ip_group.json", R"({"office":[]})");
        WriteText(common::AbsPath("./tmp/excl_show.json"),
                  R"([{"site_name":"a.com","rule_name":"js","count":0,"timestamp":1,"status":1,"ps":"","site_id":0}])");
        WriteRule("cc.json", "[]");
    }
};

TEST_F(ParamKinds, AWrongKindIsRefusedAndChangesNothing) {
    const auto before = Files();
    auto kind = [](const char* field, const char* want, const char* got) {
        return std::string("获取请求参数失败：'") + field + "' expected type '" + want + "', got unconvertible type '" + got +
               "'";
    };
    struct Case {
        const char* module;
        const char* action;
        const char* body;
        std::string reply;
    } cases[] = {
        // The deny list named by a word was read as 0, the allow list.
        {"Limit", "SetIp", R"({"types":"black","ip_type":0,"start":"10.0.0.1"})", kind("types", "int", "string")},
        {"Limit", "SetIp", R"({"types":1,"ip_type":{"v":4},"start":"10.0.0.1"})", kind("ip_type", "int", "object")},
        {"Limit", "SetUa", R"({"types":1,"data":"curl","notes":5})", kind("notes", "string", "number")},
        {"Limit", "SetUrl", R"({"types":1,"url":"/x","type":1})", kind("type", "string", "number")},
        {"Limit", "EditUa", R"({"types":1,"index":"i","data":"a","open":"on","notes":"","count":0,"times":1})",
         kind("open", "int", "string")},
        {"Limit", "DelData", R"({"types":1,"index":["i",2]})", kind("index[1]", "string", "number")},
        {"Limit", "DelData", R"({"types":1,"index":{"i":1}})", "index parameter error"},
        {"Limit", "ClearData", R"({"type":"all"})", kind("type", "int", "string")},
        {"Limit", "GetIp", R"({"types":0,"p":"first","p_size":10})", kind("p", "int", "string")},
        {"Wafrules", "SetSiteRunMode", R"({"site_id":"s1","mode":"block"})", "参数错误"},
        {"Wafrules", "SetCdnHeaders", R"({"site_id":"s1","cdn_header":5,"type":"add"})", "参数错误"},
        {"Wafrules", "SetHttpMethodTypeRules", R"({"type":"GET","status":"no"})", "参数错误"},
        {"Wafrules", "ApplyGlobalRulesToSite", R"({"type":"cc","site_id_list":{"s1":1}})", "参数错误"},
        {"Exclusive", "AddRules", R"({"site_name":"b.com","rule_name":"js","ps":7})", kind("ps", "string", "number")},
        {"Exclusive", "RuleStatus", R"({"index":0,"status":"0"})", kind("status", "float", "string")},
        {"Exclusive", "DelRules", R"({"index":{"0":1}})", "index parameter error"},
        {"Manm", "AddRules", R"({"open":1,"auth_type":"js","allsites":"1","rules":[]})", "allsites parameter error"},
        {"Manm", "OffAuthtype", R"({"key":"k","open":"0"})", "open parameter error"},
        {"Manm", "DelRules", R"({"key":{"k":1}})", "key parameter error"},
        {"Inset", "SetIpGroup", R"({"name":"lab","data":{"a":"10.0.0.1"}})", "data参数错误"},
        {"Inset", "DelIpGroup", R"({"name":5})", "name参数错误"},
        {"Replace", "AddRules", R"({"site_name":"a.com","site_id":"s1","open":"yes"})",
         "'open' expected type 'bool', got unconvertible type 'string'"},
        {"Speed", "ClusterGetList", R"({"p":"1","p_size":10})", "p parameter error"},
        {"Report", "AttackReportLog", R"({"query_data":"","clear":1,"filters":{"field":"ip"}})", "参数错误"},
        {"Report", "AttackReportIpLog", R"({"query_data":"","clear":"1"})", "参数错误"},
        {"Report", "AttackReportCount", R"({"query_data":5})", kind("query_data", "string", "number")},
        {"Report", "AttackReportLog", R"({"query_data":"","p":"last","p_size":20})", kind("p", "int", "string")},
        {"Report", "ClusterAttackReportIpLog", R"({"query_data":"","p":1,"p_size":{"n":20}})", kind("p_size", "int", "object")},
        {"OptLog", "List", R"({"keyword":["a"]})", kind("keyword", "string", "array")},
        {"OptLog", "List", R"({"log_type":"login"})", kind("log_type", "int", "string")},
        {"Overview", "CountInfo", R"({"sites":5})", kind("sites", "string", "number")},
        {"Overview", "Map", R"({"type":0,"request":0,"country":"cn"})", kind("country", "int", "string")},
        {"Overview", "MapNewBranch", R"({"site_id":"s1","type":0,"query_data":"week"})", kind("query_data", "int", "string")},
        {"Nginx", "CreateSite", R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":"c","is_https":0,
            "fullchain":"","privkey":"","cdn":"yes","polling_algorithm":"round_robin","host":""})", "参数错误"},
        {"Nginx", "CreateSite", R"({"domain":{"c.com":1},"ip_list":["http://10.0.0.3"],"sitename":"c","is_https":0,
            "fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})", "参数错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + "/" + c.action + " " + c.body);
        const Json reply = Call(c.module, c.action, JW(c.body));
        EXPECT_EQ(reply["code"], -1);
        EXPECT_EQ(reply["res"], c.reply);
    }
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(OptLogs(), Json::array());
    EXPECT_TRUE(EngineCalls().empty());
}

// Site ids that name files later: ".." and "a/../.." are refused wherever a route stores an id
// (registered or not), with the speed routes' own text.
TEST_F(ParamKinds, SiteIdsThatArePathWordsAreNeverStored) {
    const auto before = Files();
    const std::string root =
        R"("root":{"type":"block","children":[{"type":"option","option":{"type":"ip","operator":"eq","right_factor":"1.2.3.4"}}]})";
    for (const std::string id : {"..", "a/../..", ".", "a/b"}) {
        SCOPED_TRACE(id);
        struct Case {
            std::string module, action;
            Json body;
            std::string reply;
        } cases[] = {
            {"Replace", "AddRules", Json{{"site_name", "x"}, {"site_id", id}, {"open", true}}, "文件路径错误"},
            {"Replace", "AddRulesInfo",
             Json{{"site_name", "x"}, {"site_id", id}, {"match_type", "site_rules"}, {"keyward", "a"}, {"re_value", "b"}},
             "文件路径错误"},
            {"Speed", "AddRules", Json{{"site_name", "x"}, {"site_id", id}, {"open", true}}, "文件路径错误"},
            {"Wafrules", "AddRegionalRestrictionsRules",
             Json{{"site_ids", {id}}, {"type", "refuse"}, {"region", {"北京"}}, {"add_type", "province"}, {"uri", ""}},
             "文件路径错误"},
            {"Manm", "AddRules",
             Json{{"open", 1}, {"auth_type", "js"}, {"allsites", 0}, {"rules", {{{"t", "sites"}, {"value", id}}}}},
             "错误信息:\n文件路径错误: " + id + "\n"},
            {"Customize", "Create", JsonDecode(R"({"is_global":0,"servers":["s1",)" + JsonDump(Json(id)) + "]," + root + "}").value(),
             "文件路径错误"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.module + "/" + c.action);
            const Json reply = Call(c.module, c.action, c.body);
            EXPECT_EQ(reply["code"], -1);
            EXPECT_EQ(reply["res"], c.reply);
        }
    }
    EXPECT_EQ(Files(), before);
    auto [file, prefix] = pub::GetSqliteConfig();
    EXPECT_EQ((*db::NewSqlite(file, prefix))->Query("SELECT id FROM pl_customize_rules")->size(), 0u);
}

}  // namespace
}  // namespace pl::testing
