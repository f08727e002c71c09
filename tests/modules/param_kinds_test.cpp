// Route inputs refused before anything is written, across the route families: a body field of
// another JSON type than the route reads (a word where a number is due, a number where a text
// is, an object where a list is, a null anywhere), and a site id that is a path word where ids
// are stored.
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
    // Keyed by path with the content as value, so comparing two snapshots shows an added, removed
    // or rewritten file alike.
    std::map<std::string, std::string> out;
    // The roots are resolved when the function is called, so they follow the folders the fixture
    // has set up.
    for (const std::string& root : {common::HostPath("/www/palisor"), common::AbsPath("./tmp")}) {
        // A fresh error code for each root: a folder that cannot be opened adds nothing and does
        // not keep the other from being read.
        std::error_code ec;
        // The walk uses the forms that report through ec, so an error ends the loop instead of
        // throwing out of the test. Directories themselves are passed over; an empty folder left
        // behind would not show in the comparison.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) out[it->path().string()] = ReadText(it->path().string());
    }
    return out;
}

// Holds the state the refusal tests start from. The seeded records are chosen so that a value
// wrongly read as 0, off or empty would have something to change, and the change would show in
// Files().
class ParamKinds : public WafrulesTest {
protected:
    // Runs before each test, so the tests start from the same files and do not see each other's
    // effects. The base class goes first because the helpers used below belong to its fixture.
    void SetUp() override {
        WafrulesTest::SetUp();
        // An ASSERT inside the helper would end only the helper. The wrapper stops SetUp as well,
        // so that the cluster routes are not tried without their database.
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
        // A route has to be registered before Call can reach it. A module added to the case tables
        // below needs its registration here too, or its cases will not get the replies they
        // expect.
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
        // The lists start as valid empty arrays, so an address that slipped into either of them
        // would alter a file that is already in the snapshot.
        WriteRule("ip_white.json", "[]");
        WriteRule("ip_black.json", "[]");
        WriteRule("ip_group.json", R"({"office":[]})");
        // The record has status 1, so the RuleStatus cases with index 0 aim at an existing entry
        // that is switched on. Reading their unusable status as 0 would switch it off.
        WriteText(common::AbsPath("./tmp/excl_show.json"),
                  R"([{"site_name":"a.com","rule_name":"js","count":0,"timestamp":1,"status":1,"ps":"","site_id":0}])");
        WriteRule("cc.json", "[]");
        // A site with acceleration on and a cached page: a switch read as off would empty it.
        WriteRule("speed_show.json",
                  R"([{"site_name":"a.com","site_id":"s1","open":true,"empty_cookie":true,"expire":3600,"size":200,)"
                  R"("force":null,"white":null,"timestamp":1}])");
        // The same site in the second form, keyed by site id. Both forms are seeded as switched
        // on, so a change to one of them alone is noticed as well.
        WriteRule("speed.json", R"({"s1":{"empty_cookie":true,"expire":3600,"force":{},"open":true,"site_id":"s1",)"
                                R"("site_name":"a.com","size":200,"timestamp":1,"white":{}}})");
        // The page lies under one of the roots that Files() walks, so emptying the site's cache
        // would remove an entry from the snapshot.
        WriteText(common::HostPath("/www/palisor/wwwroot/s1/page"), "cached");
    }
    // Builds the decoder's full message. For types, int and string it ends in: 'types' expected
    // type 'int', got unconvertible type 'string'. The tests compare whole replies, so a change of
    // wording in the decoder has to be made here too.
    static std::string Kind(const char* field, const char* want, const char* got) {
        return std::string("获取请求参数失败：'") + field + "' expected type '" + want + "', got unconvertible type '" + got +
               "'";
    }
};

// One table of requests with a single wrong field each. The replies are not uniform: some routes
// pass on the decoder's message with its prefix, Replace answers it without the prefix, and others
// have a fixed text of their own. A caller may depend on any of these.
TEST_F(ParamKinds, AWrongKindIsRefusedAndChangesNothing) {
    // Taken after SetUp, so the seeded files belong to the expected state.
    const auto before = Files();
    // Gives the same text as Kind() of the fixture, under a short name for the table.
    auto kind = [](const char* field, const char* want, const char* got) {
        return std::string("获取请求参数失败：'") + field + "' expected type '" + want + "', got unconvertible type '" + got +
               "'";
    };
    // For a list the message names the element: with ["i",2] the field is index[1]. A decimal text
    // is not a number for all routes: Speed refuses p given as "1" and Manm refuses open given as
    // "0", though the request map accepts "0". The expected type also varies, as status is read as
    // a float and types as an int.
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
    // EXPECT rather than ASSERT inside the loop, so one wrong reply does not hide the results of
    // the cases after it.
    for (const auto& c : cases) {
        // The failure message would otherwise show only the loop's line; the trace adds module,
        // action and body.
        SCOPED_TRACE(std::string(c.module) + "/" + c.action + " " + c.body);
        const Json reply = Call(c.module, c.action, JW(c.body));
        EXPECT_EQ(reply["code"], -1);
        EXPECT_EQ(reply["res"], c.reply);
    }
    // Compared once, after the whole table. A difference here says that some case wrote a file but
    // not which one; moving the check into the loop for a while finds it.
    EXPECT_EQ(Files(), before);
    // A refused request leaves no entry in the operation log, where it would read like a change
    // that was made.
    EXPECT_EQ(OptLogs(), Json::array());
    // No case may reach the engine, since a call could make it load rules even when no file
    // differs.
    EXPECT_TRUE(EngineCalls().empty());
}

// A null is a value of the wrong kind wherever a route reads one: never the allow list, never
// "off", never an emptied list or cache.
TEST_F(ParamKinds, ANullIsRefusedAndChangesNothing) {
    // The entry's last element, its index, is the i that the OffIp, ClearIp and EditIp cases name.
    // Without it those requests could fail for want of an entry and prove nothing about null.
    WriteRule("ip_white.json", R"([[167772161,167772161,"",1,1,0,"v4","i"]])");
    // The same index i in the user agent list, with a count of 3 that a wrongly accepted clearing
    // request would set back.
    WriteRule("ua_white.json", R"([{"ua":"curl","open":1,"time":1,"notes":"","count":3,"index":"i"}])");
    // The rule has the key k used by the OffAuthtype cases and is switched on, so reading open as
    // 0 would show in the file.
    WriteRule("cc.json", R"([{"open":1,"sort":1,"timestamp":1,"auth_type":"js","rules":[],"ps":"","count":0,"rule_log":"",)"
                         R"("key":"k"}])");
    // Taken after the three writes above; an earlier snapshot would report the seeds themselves as
    // changes.
    const auto before = Files();
    // Fixes the last part of the message to null, so the table has to name just the field and the
    // expected type.
    auto null_of = [](const char* field, const char* want) { return Kind(field, want, "null"); };
    // Null differs from an absent field. The request map answers without query_data, yet refuses
    // it as null; SetUa needs no notes, while EditUrl refuses null notes. Nesting matters too: a
    // null inside a list is reported as index[0], and a null sub_v inside a Manm rule refuses the
    // whole rules field. An end of null in SetIp is answered as a malformed address and not as a
    // wrong kind.
    struct Case {
        const char* module;
        const char* action;
        const char* body;
        std::string reply;
    } cases[] = {
        // The address went into the allow list, the list was emptied, the entry switched off.
        {"Limit", "SetIp", R"({"types":null,"ip_type":0,"start":"198.51.100.99"})", null_of("types", "int")},
        {"Limit", "SetIp", R"({"types":1,"ip_type":null,"start":"198.51.100.99"})", null_of("ip_type", "int")},
        {"Limit", "SetIp", R"({"types":1,"ip_type":0,"start":"198.51.100.1","end":null})", "IP格式不正确"},
        {"Limit", "ClearData", R"({"type":null})", null_of("type", "int")},
        {"Limit", "SetUa", R"({"types":null,"data":"curl"})", null_of("types", "int")},
        {"Limit", "SetUrl", R"({"types":null,"url":"/x","type":"="})", null_of("types", "int")},
        {"Limit", "SetInto", R"({"types":null,"data":["10.0.0.1"]})", null_of("types", "int")},
        {"Limit", "DelData", R"({"types":null,"index":["i"]})", null_of("types", "int")},
        {"Limit", "DelData", R"({"types":0,"index":[null]})", null_of("index[0]", "string")},
        {"Limit", "OffIp", R"({"types":null,"index":"i","open":0})", null_of("types", "int")},
        {"Limit", "OffIp", R"({"types":0,"index":"i","open":null})", null_of("open", "float")},
        {"Limit", "OffUa", R"({"types":0,"index":"i","open":null})", null_of("open", "float")},
        {"Limit", "ClearIp", R"({"types":null,"index":"i"})", null_of("types", "int")},
        {"Limit", "ClearUa", R"({"types":null,"index":"i"})", null_of("types", "int")},
        {"Limit", "EditUa", R"({"index":"i","data":"curl","open":null,"notes":"","count":0,"times":1})", null_of("open", "int")},
        {"Limit", "EditUrl", R"({"types":0,"url":"/x","type":"=","open":1,"notes":null,"index":"i","count":0,"times":1})",
         null_of("notes", "string")},
        {"Limit", "EditIp", R"({"types":0,"index":"i","ip_type":0,"start":"10.0.0.1","open":null,"count":0,"times":1})",
         null_of("open", "int")},
        {"Limit", "GetIp", R"({"types":0,"p":null,"p_size":10})", null_of("p", "int")},
        // The struct decoder: a switch or number of a record.
        {"Speed", "AddRules", R"({"site_name":"a.com","site_id":"s1","open":null})",
         "'open' expected type 'bool', got unconvertible type 'null'"},
        {"Speed", "OpenRuleStatus", R"({"site_name":"a.com","site_id":"s1","open":null})",
         "'open' expected type 'bool', got unconvertible type 'null'"},
        {"Speed", "UpdateSite", R"({"site_name":"a.com","site_id":"s1","expire":null,"size":1})",
         "'expire' expected type 'int', got unconvertible type 'null'"},
        {"Speed", "DelRules", R"({"site_name":"a.com","site_id":"s1","form":"white","key":null})",
         "'key' expected type 'slice', got unconvertible type 'null'"},
        {"Speed", "ClusterGetList", R"({"p":null,"p_size":10})", "p parameter error"},
        {"Replace", "AddRules", R"({"site_name":"a.com","site_id":"s1","open":null})",
         "'open' expected type 'bool', got unconvertible type 'null'"},
        // The other hand-read families.
        {"Exclusive", "RuleStatus", R"({"index":0,"status":null})", null_of("status", "float")},
        {"Exclusive", "AddRules", R"({"site_name":"b.com","rule_name":"js","ps":null})", null_of("ps", "string")},
        {"Manm", "AddRules", R"({"open":1,"auth_type":"js","allsites":null,"rules":[{"t":"city","value":"中国"}]})",
         "allsites parameter error"},
        {"Manm", "AddRules", R"({"open":1,"auth_type":"js","ps":null,"rules":[{"t":"city","value":"中国"}]})",
         "ps parameter error"},
        {"Manm", "AddRules", R"({"open":1,"auth_type":"js","rules":[{"t":"url","match":"param","value":"/a","sub_v":null}]})",
         "rules parameter error"},
        {"Manm", "OffAuthtype", R"({"key":"k","open":null})", "open parameter error"},
        {"Manm", "OffAuthtype", R"({"key":"k","auth_type":null})", "auth_type parameter error"},
        {"Inset", "GetMaliciousIpList", R"({"p":null})", "p parameter error"},
        {"Report", "AttackReportLog", R"({"query_data":"","clear":null})", "参数错误"},
        {"Report", "AttackReportLog", R"({"query_data":"","keyword":null})", "参数错误"},
        {"OptLog", "List", R"({"log_type":null})", null_of("log_type", "int")},
        {"Overview", "Map", R"({"type":0,"request":0,"country":0,"query_data":null})", null_of("query_data", "int")},
        {"Nginx", "CreateSite", R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":"c","is_https":0,
            "fullchain":"","privkey":"","cdn":null,"polling_algorithm":"round_robin","host":""})", "参数错误"},
        {"Nginx", "CreateSite", R"({"domain":["c.com"],"ip_list":["http://10.0.0.3"],"sitename":null,"is_https":0,
            "fullchain":"","privkey":"","cdn":0,"polling_algorithm":"round_robin","host":""})", "参数错误"},
        {"Wafrules", "SetSiteRunMode", R"({"site_id":"s1","mode":null})", "参数错误"},
    };
    // The cases share one set of files without a reset in between, which works only because each
    // of them is refused. A case that succeeded would change the starting point of those after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + "/" + c.action + " " + c.body);
        const Json reply = Call(c.module, c.action, JW(c.body));
        EXPECT_EQ(reply["code"], -1);
        EXPECT_EQ(reply["res"], c.reply);
    }
    // Equality covers the seeded entries as well: their counts, switches and positions have to be
    // as they were.
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(OptLogs(), Json::array());
    // As in the test before, a refusal has to come ahead of the first engine call.
    EXPECT_TRUE(EngineCalls().empty());
}

// Site ids that name files later: ".." and "a/../.." are refused wherever a route stores an id
// (registered or not), with the speed routes' own text.
TEST_F(ParamKinds, SiteIdsThatArePathWordsAreNeverStored) {
    // Needed here because the bodies below are complete except for the id: one accepted request
    // would write a rule under that name.
    const auto before = Files();
    // A well-formed condition tree for the Customize case, so that the refusal is due to the site
    // id and not to the rule. It is a fragment, the member root without outer braces, and is
    // joined into the body below.
    const std::string root =
        R"("root":{"type":"block","children":[{"type":"option","option":{"type":"ip","operator":"eq","right_factor":"1.2.3.4"}}]})";
    // The ids cover the parent folder, a longer path that climbs above its start, the folder
    // itself and a plain subfolder. The last one, a/b, contains no dots, so a check for dots alone
    // would let it through.
    for (const std::string id : {"..", "a/../..", ".", "a/b"}) {
        // The outer trace names the id and the inner one the route; together they identify one of
        // the 4 * 6 = 24 requests.
        SCOPED_TRACE(id);
        // Built anew for each id because the bodies contain it. Customize lists s1 first and the
        // bad id second, so one bad element has to refuse the whole list. Manm takes the id from a
        // rule of type sites and puts it into its reply, which is why that text is assembled.
        // JsonDump quotes the id, so it enters the body as a JSON string.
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
        // The bodies are already Json values here, so they go to Call directly instead of through
        // JW as in the other two tests.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.module + "/" + c.action);
            const Json reply = Call(c.module, c.action, c.body);
            EXPECT_EQ(reply["code"], -1);
            EXPECT_EQ(reply["res"], c.reply);
        }
    }
    // One snapshot for all ids and routes: no file may have been added, neither in a rule list nor
    // at a place the id points to.
    EXPECT_EQ(Files(), before);
    // Customize rules are rows of a table, so the table is asked directly rather than relying on
    // the file comparison.
    auto [file, prefix] = pub::GetSqliteConfig();
    // No rule is seeded in this test, so a count of 0 means that none of the four Customize
    // requests stored its rule, not even for the acceptable s1.
    EXPECT_EQ((*db::NewSqlite(file, prefix))->Query("SELECT id FROM pl_customize_rules")->size(), 0u);
}

}  // namespace
}  // namespace pl::testing
