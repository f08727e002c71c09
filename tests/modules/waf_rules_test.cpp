// The protection settings editor: each change as the settings files, engine notices, last good
// copies and log rows show it; refusals that leave everything as it was; defaults, rewrites,
// spider pools and the attack-simulation targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/cache/cache.h"
#include "modules/site_fixture.h"
#include "modules/site_nginx.h"
#include "modules/waf_rules_fixture.h"
#include "public/cluster_core/tools.h"
#include "public/database.h"
#include "public/waf_config.h"
#include "standins/standins.h"
#include "support/vendor_standin.h"

namespace pl::modules {
namespace {

using pl::testing::JW;
using pl::testing::ReadText;
using pl::testing::WriteText;

// Compared as an ordered list, so the config notice has to arrive before the rule notice. Tests
// that run a single change compare the whole call list with it; the long table below compares its
// first two calls.
const std::vector<std::string> kBothNotices = {"/updateinfo?types=config", "/updateinfo?types=rule"};

// Redeclares the shared fixture under the same name inside this unnamed namespace, so TEST_F here
// and the derived fixtures further down use a class local to this translation unit.
class WafrulesTest : public pl::testing::WafrulesTest {};

// The rows run in order against one set of settings files, so later rows build on earlier ones.
// For example, cdn_header starts with x-real-ip, gains X-Real-IP, keeps both when "nope" is
// deleted, then loses the lower-case entry. Moving, adding or dropping a row can change what later
// rows must expect.
TEST_F(WafrulesTest, EachChangeWritesItsSectionAndIsLogged) {
    struct Case {
        const char* action;
        const char* body;
        const char* file;     // "config.json" or "site.json"
        const char* pointer;  // where the change shows
        const char* value;    // what stands there afterwards
        int64_t kind;
        const char* log;
    } cases[] = {
        {"SetSiteRunMode", R"({"site_id":"s1","mode":2})", "site.json", "/s1/mode", "2", 8, "a.com网站设置拦截模式成功"},
        {"SetSiteRunMode", R"({"site_id":"s1","mode":"7"})", "site.json", "/s1/mode", "7", 8, "a.com网站设置成功"},
        {"SetSiteRunMode", R"({"site_id":"nobody","mode":1})", "site.json", "/s2/mode", "1", 8, "网站设置只记录模式成功"},
        {"SetSmartCcRules", R"({"site_id":"s1","open":true})", "site.json", "/s1/smart_cc", R"({"open":true,"max_qps":50})", 8,
         "a.com网站开启动态CC成功"},
        {"SetSmartCcRules", R"({"site_id":"s2","open":"0"})", "site.json", "/s2/smart_cc",
         R"({"open":false,"status":444,"max_avg_proxy_time":2000,"max_err_count":5,"expire":120,"max_qps":10,"ip_drop_time":360,"ps":"智能CC防护"})",
         8, "网站关闭动态CC成功"},
        // Type "site" only switches.
        {"SetCcRules", R"({"site_id":"s1","status":1,"cycle":1,"open":false,"limit":500,"endtime":1,"cc_type_status":1,"type":"site"})",
         "site.json", "/s1/cc",
         R"({"status":444,"cc_type_status":2,"limit":120,"endtime":300,"open":false,"cycle":60,"is_cc_url":true})", 8,
         "a.com网站关闭CC防御成功"},
        // Without is_cc_url the stored one stays.
        {"SetCcRules", R"({"site_id":"","status":"403","cycle":30,"open":1,"limit":90,"endtime":600,"cc_type_status":1,"type":"global"})",
         "config.json", "/cc",
         R"({"status":403,"cc_type_status":1,"limit":90,"endtime":600,"open":true,"cycle":30,"is_cc_url":true})", 10,
         "全局开启CC防御成功"},
        {"SetCcRules", R"({"site_id":"s1","status":444,"cycle":10,"open":"true","limit":9,"endtime":5,"cc_type_status":3,"type":"not_global","is_cc_url":false})",
         "site.json", "/s1/cc",
         R"({"status":444,"cc_type_status":3,"limit":9,"endtime":5,"open":true,"cycle":10,"is_cc_url":false})", 11,
         "a.com网站开启CC防御成功"},
        {"SetRetryRules", R"({"site_id":"s1","retry_cycle":60,"retry":5,"retry_time":300,"type":"global"})", "config.json",
         "/number_attacks", R"({"retry_cycle":60,"retry":5,"retry_time":300})", 10, "全局设置攻击次数拦截成功"},
        {"SetRetryRules", R"({"site_id":"s1","retry_cycle":"30","retry":2.9,"retry_time":60,"type":"not_global"})", "site.json",
         "/s1/number_attacks", R"({"retry_cycle":30,"retry":2,"retry_time":60})", 11, "a.com站点设置攻击次数拦截成功"},
        // Header names compare exactly.
        {"SetCdnHeaders", R"({"site_id":"s1","cdn_header":"X-Real-IP","type":"add"})", "site.json", "/s1/cdn_header",
         R"(["x-real-ip","X-Real-IP"])", 11, "a.com添加X-Real-IP成功"},
        {"SetCdnHeaders", R"({"site_id":"s1","cdn_header":"nope","type":"del"})", "site.json", "/s1/cdn_header",
         R"(["x-real-ip","X-Real-IP"])", 11, "a.com删除nope成功"},
        {"SetCdnHeaders", R"({"site_id":"s1","cdn_header":"x-real-ip","type":"del"})", "site.json", "/s1/cdn_header",
         R"(["X-Real-IP"])", 11, "a.com删除x-real-ip成功"},
        {"SetCdnHeaders", R"({"site_id":"s1","cdn_header":"zz","type":"replace"})", "site.json", "/s1/cdn_header",
         R"(["X-Real-IP"])", 11, "a.com添加zz成功"},
        {"SetModeRules", R"({"site_id":"","mode":9,"modename":"sql","type":"global"})", "config.json", "/sql/mode", "9", 10,
         "全局设置成功"},
        {"SetModeRules", R"({"site_id":"s1","mode":1,"modename":"sql","type":"site"})", "site.json", "/s1/sql",
         R"({"mode":1,"count":7})", 11, "a.com站点设置观察模式成功"},
        {"SetFileUploadRules", R"({"site_id":"","status":403,"mode":2,"type":"global"})", "config.json", "/file_upload",
         R"({"mode":2,"status":403})", 10, "全局设置文件上传防护为标准模式成功"},
        {"SetFileUploadRules", R"({"site_id":"s1","status":444,"mode":3,"type":"site"})", "site.json", "/s1/file_upload",
         R"({"mode":3,"status":444})", 11, "a.com网站设置文件上传防护为严格模式成功"},
        {"SetFileScanRules", R"({"mode":2,"limit":5,"cycle":30})", "config.json", "/file_scan",
         R"({"mode":2,"cycle":30,"limit":5})", 10, "全局设置目录扫描防御成功"},
        {"SetHttpMethodTypeRules", R"({"type":"PROPFIND","status":"1"})", "config.json", "/method_type",
         R"({"GET":true,"PROPFIND":true})", 6, "全局设置请求头PROPFIND为开启状态"},
        {"SetHttpMethodTypeRules", R"({"type":"GET","status":"no"})", "config.json", "/method_type/GET", "false", 6,
         "全局设置请求头GET为关闭状态"},
        {"AddHttpHeaderLenRules", R"({"type":"Referer","length":1024})", "config.json", "/header_len",
         R"({"Cookie":4096,"Referer":1024})", 10, "全局添加请求头Referer长度为1024成功"},
        {"ModifyHttpHeaderLenRules", R"({"type":"X-New","length":"10"})", "config.json", "/header_len/X-New", "10", 10,
         "编辑请求头X-New长度为10成功"},
        {"DelHttpHeaderLenRules", R"({"type":"Absent"})", "config.json", "/header_len",
         R"({"Cookie":4096,"Referer":1024,"X-New":10})", 10, "删除请求头Absent成功"},
        {"DelHttpHeaderLenRules", R"({"type":"Cookie"})", "config.json", "/header_len", R"({"Referer":1024,"X-New":10})", 10,
         "删除请求头Cookie成功"},
        // The switches replace their section whole.
        {"SetIdcDeny", R"({"site_id":"","open":1,"type":"global"})", "config.json", "/idc", R"({"mode":1,"ps":"IDC限制"})", 10,
         "全局开启IDC限制成功"},
        {"SetIdcDeny", R"({"site_id":"s1","open":"1","type":"site"})", "site.json", "/s1/idc", R"({"mode":1,"ps":"IDC限制"})", 8,
         "a.com网站开启IDC限制成功"},
        {"SetIdcDeny", R"({"site_id":"s1","open":0,"type":"not_global"})", "site.json", "/s1/idc", R"({"mode":0,"ps":"IDC限制"})",
         11, "a.com网站关闭IDC限制成功"},
        {"SetHvv", R"({"site_id":"","open":"true","type":"global"})", "config.json", "/readonly/open", "true", 10,
         "全局开启护网防护成功"},
        {"SetHvv", R"({"site_id":"s1","open":0,"type":"not_global"})", "site.json", "/s1/readonly/open", "false", 11,
         "a.com网站关闭护网防护成功"},
        {"SetMaliciousIp", R"({"site_id":"","open":0,"type":"global"})", "config.json", "/malicious_ip",
         R"({"mode":0,"ps":"云端恶意IP库"})", 10, "全局关闭云端恶意IP库成功"},
        {"SetRewriteUrl", R"({"site_id":"s1","old_url":"/old","rewrite_url":"/new"})", "site.json", "/s1/rewrite_url",
         R"({"/new":"/old"})", 8, "a.com网站添加url重写成功 [/old] 重写为 [/new]"},
        {"DelRewriteUrl", R"({"site_id":"s1","old_url":"/old","rewrite_url":"/x"})", "site.json", "/s1/rewrite_url", "{}", 8,
         "a.com网站删除url重写成功 删除原url:[/old] 重写url:[/x]"},
    };
    // Counts the changes made so far; the log and notice totals are checked against it after each
    // row, so an extra or missing entry is pinned to the row that caused it.
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        EXPECT_EQ(Do(c.action, c.body), "操作成功");
        // The lookup throws when the pointer's path is missing, so a section that was not written
        // fails the test instead of comparing equal to null.
        EXPECT_EQ(Settings(c.file).at(Json::json_pointer(c.pointer)), JW(c.value));
        ++n;
        // Fatal on purpose: with a wrong row count, back() could be another action's entry, and
        // the totals of the following rows would all be off as well.
        ASSERT_EQ(OptLogs().size(), n);
        EXPECT_EQ(OptLogs().back(), Json::array({c.kind, c.log}));
        // Each change sends two notices, so after the third row six calls must have been recorded.
        EXPECT_EQ(EngineCalls().size(), 2 * n);
    }
    // A single copy is taken so that both iterators below belong to the same container; two
    // separate calls to EngineCalls() could yield iterators into different lists.
    const auto calls = EngineCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2), kBothNotices);
    // Checked once at the end, after both settings files have been changed many times, so copies
    // left behind at an earlier state would show here.
    EXPECT_TRUE(LastGoodCopies());
    // The route token stays in the engine's settings, in the engine's byte form.
    EXPECT_EQ(Global()["route_token"], "engine-token");
    // The last byte must be the closing brace itself, which rules out a trailing newline after the
    // document.
    EXPECT_EQ(ReadText(Engine("site.json")).back(), '}');
}

// The table covers missing and null parameters, unknown sites, unknown types, absent sections and
// duplicates. One row is accepted on purpose: s2 has a cc section but no number_attacks or
// cdn_header, so the cc change passes where the other two are refused.
TEST_F(WafrulesTest, RefusalsChangeNothing) {
    const std::string config = ReadText(Engine("config.json")), sites = ReadText(Engine("site.json"));
    struct Case {
        const char* action;
        const char* body;
        const char* reply;
    } cases[] = {
        {"SetSiteRunMode", R"({"site_id":"s1"})", "参数错误"},
        {"SetSiteRunMode", R"({"site_id":"s1","mode":null})", "参数错误"},
        {"SetSmartCcRules", R"({"site_id":"nobody","open":true})", "siteId不存在"},
        {"SetCcRules", R"({"site_id":"s1","status":1,"cycle":1,"open":1,"limit":1,"endtime":1,"cc_type_status":1,"type":"x"})",
         "file does not exist"},
        {"SetCcRules", R"({"status":1,"cycle":1,"open":1,"limit":1,"endtime":1,"cc_type_status":1,"type":"global"})", "参数错误"},
        {"SetCcRules", R"({"site_id":"s2","status":1,"cycle":1,"open":1,"limit":1,"endtime":1,"cc_type_status":1,"type":"site"})",
         "操作成功"},  // s2 has a cc section
        {"SetRetryRules", R"({"site_id":"s1","retry_cycle":1,"retry":1,"retry_time":1,"type":"site"})", "file does not exist"},
        {"SetRetryRules", R"({"site_id":"s2","retry_cycle":1,"retry":1,"retry_time":1,"type":"not_global"})",
         "未找到number_attacks对应配置"},
        {"SetCdnHeaders", R"({"site_id":"s1","cdn_header":"x-real-ip","type":"add"})", "该cdn_header已存在"},
        {"SetCdnHeaders", R"({"site_id":"s2","cdn_header":"a","type":"add"})", "cdn_header不存在"},
        {"SetModeRules", R"({"site_id":"","mode":1,"modename":"nosuch","type":"global"})", "未找到nosuch对应配置"},
        {"SetModeRules", R"({"site_id":"s1","mode":1,"modename":"sql","type":"not_global"})", "file does not exist"},
        {"SetFileScanRules", R"({"mode":1,"limit":1})", "参数错误"},
        {"AddHttpHeaderLenRules", R"({"type":"Cookie","length":1})", "该类型已存在"},
        {"SetIdcDeny", R"({"site_id":"s1","open":1,"type":"x"})", "file does not exist"},
        {"SetMaliciousIp", R"({"site_id":"s1","open":1,"type":"site"})", "暂不支持按网站设置云端恶意IP库"},
        {"SetMaliciousIp", R"({"site_id":"s1","open":1,"type":"x"})", "file does not exist"},
        {"RecoverDefaultConfig", R"({"site_id":"s1","type":"global"})", "暂不支持恢复全局默认配置"},
        {"RecoverDefaultConfig", R"({"site_id":"s1","type":"all"})", "参数错误"},
        {"ApplyGlobalRulesToSite", R"({"type":"cc","site_id_list":[]})", "请至少选择一个网站"},
        {"ApplyGlobalRulesToSite", R"({"type":"mode","site_id_list":["s1"]})", "参数错误"},
        {"ApplyGlobalRulesToSite", R"({"type":"cc","site_id_list":"s1"})", "参数错误"},
        {"ApplyGlobalRulesToSite", R"({"type":"xss","site_id_list":["s1"]})", "未找到xss对应配置"},
        {"SetSingleUri", R"({"uri":"/a","cycle":1,"frequency":1})", "参数错误"},
        {"GetSpiderRules", R"({"spider_type":""})", "参数错误"},
        {"GetSpiderRules", R"({"spider_type":"../config/config"})", "参数错误"},
        {"GetSpiderRules", R"({"spider_type":8})", "file does not exist"},
    };
    // Counts the accepted rows, so the totals after the loop hold however many of them the table
    // contains.
    size_t successes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        EXPECT_EQ(Do(c.action, c.body), c.reply);
        // An accepted row is told apart by its expected reply. It skips the comparison below, and
        // since it is of type "site" it writes site.json, which leaves the config.json snapshot
        // valid for the rows after it.
        if (std::string(c.reply) == "操作成功") {
            ++successes;
            continue;
        }
        // Compared byte by byte, so even a rewrite with equal values but another key order or
        // spacing counts as a change.
        EXPECT_EQ(ReadText(Engine("config.json")), config);
    }
    // Refused rows must add neither notices nor log rows. With one accepted row, the totals are
    // two calls and one log entry.
    EXPECT_EQ(EngineCalls().size(), 2 * successes);
    EXPECT_EQ(OptLogs().size(), successes);
}

TEST_F(WafrulesTest, ReadsHideTheRouteToken) {
    // Global settings are read through the action here rather than from the file, because the
    // token is present in the file and must be absent from the reply.
    Json global = Call("Wafrules", "GetGlobalRules", JW("{}"))["res"];
    EXPECT_FALSE(global.contains("route_token"));
    EXPECT_EQ(global["cc"]["limit"], 120);
    EXPECT_EQ(Call("Wafrules", "GetRules", JW(R"({"site_id":"s2"})"))["res"], JW(R"({"mode":1,"cc":{"open":false,"is_cc_url":false}})"));
    // An unknown site reads as an empty object, whereas several of the changing actions refuse one
    // with an error.
    EXPECT_EQ(Call("Wafrules", "GetRules", JW(R"({"site_id":"nobody"})"))["res"], Json::object());
    EXPECT_EQ(Call("Wafrules", "GetHttpHeaderLenRules", JW("{}"))["res"], JW(R"({"Cookie":4096})"));
    // Takes the method section out of the stored settings, so that the next read and the next
    // write both meet a file without it.
    Json cfg = Global();
    cfg.erase("method_type");
    WriteSettings(cfg, Sites());
    EXPECT_EQ(Do("GetHttpMethodTypeRules", "{}"), "获取数据为空");
    // Without the section a method switch rewrites the settings unchanged.
    EXPECT_EQ(Do("SetHttpMethodTypeRules", R"({"type":"PUT","status":1})"), "操作成功");
    // The switch must not create the section: its success reply covers a rewrite in which PUT was
    // not stored.
    EXPECT_FALSE(Global().contains("method_type"));
    // The reads above must leave no trace. The two notices and the one log row belong to the
    // single method switch, and writing the settings directly through the fixture adds none.
    EXPECT_TRUE(EngineCalls().size() == 2 && OptLogs().size() == 1);
}

// Every site the console holds, database-held and file-held, each once; a site that could not
// take the section is named in a failure, never hidden behind "操作成功".
TEST_F(WafrulesTest, ApplyAllCopiesTheGlobalSectionIntoEverySite) {
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes the
    // test stop too when the database could not be set up.
    ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    AddSiteRow("d1", "db.example.com", JW("{}"), 1);
    AddSiteRow("s2", "twice.example.com", JW("{}"), 2);  // in both models: changed once
    Json cfg = Global();
    // The global section now lacks endtime and holds a limit that differs from each site's own, so
    // copying key by key can be told apart from replacing the section whole.
    cfg["cc"].erase("endtime");
    cfg["cc"]["limit"] = 77;
    Json sites = Sites();
    sites["s3"] = JW(R"({"mode":2})");  // held by no model
    // This site has its own values for both sections used below, so the cc run and the later
    // number_attacks run each have something visible to overwrite.
    sites["d1"] = JW(R"({"mode":2,"cc":{"limit":1,"endtime":9},"number_attacks":{"retry":1}})");
    WriteSettings(cfg, sites);
    const std::string registry = common::HostPath("/www/palisor/nginx/conf.d/other/siteid.json");
    // The file-held registry lists s1, s2 and gone. Together with the database rows d1 and s2,
    // four distinct sites are to be visited, with s2 found in both places.
    WriteText(registry, R"({"s1":"s1","s2":"s2","gone":"gone"})");

    // "gone" is registered without settings of its own: named, the others changed.
    EXPECT_EQ(Do("ApplyAll", R"({"type":"cc"})"), "全局基础cc防护规则未能应用到网站【gone】：网站没有对应的防护配置");
    Json after = Sites();
    for (const char* id : {"s1", "s2", "d1"}) EXPECT_EQ(after[id]["cc"]["limit"], 77) << id;
    EXPECT_EQ(after["s1"]["cc"]["endtime"], 300);  // a key the global section lacks stays
    // The site's own 9 survives because the global section had its endtime erased, while its limit
    // goes from 1 to 77.
    EXPECT_EQ(after["d1"]["cc"]["endtime"], 9);
    // The global section holds true and s2 holds false, so a plain copy of all keys would turn
    // this into true.
    EXPECT_EQ(after["s2"]["cc"]["is_cc_url"], false);  // never copied
    // Having an entry in the settings file is not enough. Site s3 is in neither the registry nor
    // the database, so it is passed over without being named as a failure.
    EXPECT_FALSE(after["s3"].contains("cc"));
    // A failing site must not gain an empty or partial entry as a side effect of the attempt.
    EXPECT_FALSE(after.contains("gone"));
    // The partial failure is logged with the same text as the reply, so the log also shows which
    // site was missed.
    EXPECT_EQ(OptLogs().back(), JW(R"([10,"全局基础cc防护规则未能应用到网站【gone】：网站没有对应的防护配置"])"));

    // Without the file-held registry the database-held sites still get it.
    std::remove(registry.c_str());
    EXPECT_EQ(Do("ApplyAll", R"({"type":"number_attacks"})"), "操作成功");
    EXPECT_EQ(Sites()["d1"]["number_attacks"], cfg["number_attacks"]);
    EXPECT_EQ(Sites()["s1"]["number_attacks"], sites["s1"]["number_attacks"]);  // file-held, unregistered now
    EXPECT_EQ(OptLogs().back(), JW(R"([10,"全局攻击次数拦截防护规则应用到所有网站成功"])"));

    // Writes back the current site settings along with the reduced global ones, so the only thing
    // missing is the global cc section and the reply must be about that.
    cfg.erase("cc");
    WriteSettings(cfg, Sites());
    EXPECT_EQ(Do("ApplyAll", R"({"type":"cc"})"), "没有全局规则");
    // Empties both sources of sites: no database rows, and a registry that parses to null. The
    // number_attacks section still exists globally, so the refusal can only concern the sites.
    ASSERT_TRUE(conn_->Exec("DELETE FROM site_info").ok());
    WriteText(registry, "null");
    EXPECT_EQ(Do("ApplyAll", R"({"type":"number_attacks"})"), "没有站点");
}

// A site held in site_info only is named in the log lines as a file-held one is.
TEST_F(WafrulesTest, DatabaseHeldSitesAreNamedInTheLog) {
    ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    AddSiteRow("d1", "db.example.com", JW("{}"), 1);
    Json sites = Sites();
    // Gives d1 the same sections as s1, so an action that edits an existing section finds one and
    // the rows differ from the file-held case just in where the name comes from.
    sites["d1"] = sites["s1"];
    WriteSettings(Global(), sites);
    const struct {
        const char* action;
        const char* body;
        const char* log;
    } cases[] = {
        {"SetSiteRunMode", R"({"site_id":"d1","mode":2})", "db.example.com网站设置拦截模式成功"},
        {"SetCcRules", R"({"site_id":"d1","status":1,"cycle":1,"open":false,"limit":5,"endtime":1,"cc_type_status":1,"type":"site"})",
         "db.example.com网站关闭CC防御成功"},
        {"SetIdcDeny", R"({"site_id":"d1","open":1,"type":"not_global"})", "db.example.com网站开启IDC限制成功"},
        {"SetHvv", R"({"site_id":"d1","open":true,"type":"site"})", "db.example.com网站开启护网防护成功"},
        {"SetRewriteUrl", R"({"site_id":"d1","old_url":"/a","rewrite_url":"/b"})",
         "db.example.com网站添加url重写成功 [/a] 重写为 [/b]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(Do(c.action, c.body), "操作成功");
        // Element 1 of a log row is its text and element 0 its kind. The kinds are covered by the
        // first table, so the name is what matters here.
        EXPECT_EQ(OptLogs().back()[1], c.log);
    }
}

TEST_F(WafrulesTest, RecoveryPutsDefaultsBackAndKeepsTheSiteChoices) {
    Json sites = Sites();
    // Mixes the cases recovery has to separate: valid numbers and a flag that differ from the
    // defaults, and an expire of the wrong type, a string where the default is a number.
    sites["s1"]["smart_cc"] = JW(R"({"open":true,"max_qps":50,"expire":"soon","status":403})");
    sites["s1"]["cdn"] = true;
    sites["s1"]["rewrite_url"] = JW(R"({"/a":"/b"})");
    // The two members are treated differently: mode 1 survives recovery, while the text "mine"
    // gives way to the default text, as checked below.
    sites["s1"]["idc"] = JW(R"({"mode":1,"ps":"mine"})");
    sites["s1"]["readonly"] = JW(R"({"open":true})");
    WriteSettings(Global(), sites);

    EXPECT_EQ(Do("RecoverDefaultConfig", R"({"site_id":"s1","type":"site"})"), "操作成功");
    Json s1 = Sites()["s1"];
    EXPECT_FALSE(s1.contains("rewrite_url"));
    // The cc section is replaced whole: it holds exactly the default members, so the site's
    // is_cc_url disappears rather than being merged in.
    EXPECT_EQ(s1["cc"], JW(R"({"cc_type_status":2,"cycle":60,"endtime":300,"limit":120,"open":true,"ps":"基础CC防护","status":444})"));
    // Kept members of their kind; a member of another kind keeps the default.
    EXPECT_EQ(s1["smart_cc"], JW(R"({"expire":120,"ip_drop_time":3600,"max_avg_proxy_time":200,"max_err_count":10,
                                    "max_qps":50,"open":true,"ps":"智能CC防御","status":403})"));
    EXPECT_EQ(s1["cdn"], true);
    EXPECT_EQ(s1["idc"], JW(R"({"mode":1,"ps":"禁止IDC"})"));
    EXPECT_EQ(s1["readonly"]["open"], true);
    // The single stored header name is replaced by the default list of 14. Checking the size and
    // the last entry is enough here because the full list is compared for s9 further down.
    EXPECT_EQ(s1["cdn_header"].size(), 14u);
    EXPECT_EQ(s1["cdn_header"].back(), "proxy-client-ip");
    EXPECT_EQ(s1["mode"], 2);
    // The engine is told and the last good copies refreshed like after any change.
    EXPECT_EQ(EngineCalls(), kBothNotices);
    EXPECT_TRUE(LastGoodCopies());
    // This log line carries the site id, s1, where the other actions on the same site log the name
    // a.com.
    EXPECT_EQ(OptLogs().back(), JW(R"([10,"网站s1一键恢复全局默认配置"])"));

    // A site without settings gets the whole defaults table.
    EXPECT_EQ(Do("RecoverDefaultConfig", R"({"site_id":"s9","type":"site"})"), "操作成功");
    EXPECT_EQ(Sites()["s9"], JW(R"({"mode":2,"admin_protect":[],
        "cc":{"cc_type_status":2,"cycle":60,"endtime":300,"limit":120,"open":true,"ps":"基础CC防护","status":444},
        "number_attacks":{"retry_cycle":120,"retry":10,"retry_time":600,"ps":"攻击次数拦截"},
        "file_upload":{"mode":3,"ps":"拦截恶意文件上传","status":444},
        "readonly":{"open":false,"ps":"只读模式,请勿在非攻防演练时开启,开启后将会影响用户登录、支付、搜索、注册、评论等功能"},
        "smart_cc":{"expire":120,"ip_drop_time":3600,"max_avg_proxy_time":200,"max_err_count":10,"max_qps":10,"open":false,
                    "ps":"智能CC防御","status":444},
        "disable_ext":["sql","bak","swp"],
        "disable_php_path":["^/cache/","^/config/","^/runtime/","^/application/","^/temp/","^/logs/","^/log/"],
        "disable_upload_ext":["php","jsp"],"cdn":false,"cdn_baidu":false,
        "cdn_header":["x-forwarded-for","x-real-ip","x-forwarded","forwarded-for","forwarded","true-client-ip","client-ip",
                      "ali-cdn-real-ip","cdn-src-ip","cdn-real-ip","cf-connecting-ip","x-cluster-client-ip",
                      "wl-proxy-client-ip","proxy-client-ip"],
        "cookie":{"mode":2,"ps":"cookie头攻击防御"},"download":{"mode":2,"ps":"恶意下载防御"},
        "file_import":{"mode":2,"ps":"文件包含防御"},"from_data":{"mode":3,"ps":"畸形文件上传协议检测"},
        "php_eval":{"mode":2,"ps":"PHP代码执行检测"},"scan":{"mode":2,"ps":"扫描器防御"},"sql":{"mode":3,"ps":"SQL注入拦截"},
        "ssrf":{"mode":2,"ps":"ssrf代码执行检测"},"user_agent":{"mode":2,"ps":"恶意爬虫防御"},"xss":{"mode":3,"ps":"XSS注入拦截"},
        "idc":{"mode":0,"ps":"禁止IDC"},"rce":{"mode":1,"ps":"命令执行拦截"}})"));
    // Every number of the file is written as an integer.
    EXPECT_EQ(ReadText(Engine("site.json")).find(".0"), std::string::npos);
}

// The table is keyed by the new URL and holds the old one, so several new URLs can share one old
// URL. The limit therefore counts new URLs, and one deletion can remove several entries.
TEST_F(WafrulesTest, AtMostFiveRewritesAndDeletionByOldUrl) {
    for (int i = 1; i <= 5; ++i) {
        Json body = JW(R"({"site_id":"s1","old_url":"/old"})");
        body["rewrite_url"] = "/r" + std::to_string(i);
        // One entry out of five gets another old URL, so the deletion at the end has something it
        // must leave in place.
        if (i == 3) body["old_url"] = "/other";
        EXPECT_EQ(DoJson("SetRewriteUrl", body), "操作成功");
    }
    const std::string before = ReadText(Engine("site.json"));
    EXPECT_EQ(Do("SetRewriteUrl", R"({"site_id":"s1","old_url":"/x","rewrite_url":"/r6"})"), "只允许五个url重写");
    // A full table refuses even /r1, which is already a key and would not make the table grow: the
    // count is tested before the key is looked up.
    EXPECT_EQ(Do("SetRewriteUrl", R"({"site_id":"s1","old_url":"/x","rewrite_url":"/r1"})"), "只允许五个url重写");
    EXPECT_EQ(ReadText(Engine("site.json")), before);
    // Matching goes by old_url alone. The request names /r1, yet /r1, /r2, /r4 and /r5 all go
    // because each was rewritten from /old, and /r3 stays.
    EXPECT_EQ(Do("DelRewriteUrl", R"({"site_id":"s1","old_url":"/old","rewrite_url":"/r1"})"), "操作成功");
    EXPECT_EQ(Sites()["s1"]["rewrite_url"], JW(R"({"/r3":"/other"})"));
}

// Each row starts from the table the previous row left. The first creates it, the second adds /api
// with the text "5" stored as the number 5, the third has an unknown type and changes nothing but
// still succeeds, and the fourth removes /login.
TEST_F(WafrulesTest, SingleUriEntries) {
    struct Case {
        const char* body;
        const char* table;
        const char* log;
    } cases[] = {
        {R"({"uri":"/login","cycle":60,"frequency":10,"type":"del"})", R"({"/login":{"cycle":60,"frequency":10}})",
         "全局删除单URL CC防御规则/login成功"},  // no table yet: the URI goes in whatever the type
        {R"({"uri":"/api","cycle":"5","frequency":2,"type":"modify"})",
         R"({"/login":{"cycle":60,"frequency":10},"/api":{"cycle":5,"frequency":2}})", "全局编辑单URL CC防御规则/api成功"},
        {R"({"uri":"/api","cycle":1,"frequency":1,"type":"x"})",
         R"({"/login":{"cycle":60,"frequency":10},"/api":{"cycle":5,"frequency":2}})", "全局单URL CC防御规则/api成功"},
        {R"({"uri":"/login","cycle":1,"frequency":1,"type":"del"})", R"({"/api":{"cycle":5,"frequency":2}})",
         "全局删除单URL CC防御规则/login成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Json reply = Call("Wafrules", "SetSingleUri", JW(c.body));
        // Success is reported here as a plain true in res, so the message helper used by the other
        // tests does not fit.
        EXPECT_EQ(reply["res"], true);
        EXPECT_EQ(Global()["cc_uri_frequency"], JW(c.table));
        EXPECT_EQ(OptLogs().back(), Json::array({10, c.log}));
    }
    EXPECT_TRUE(LastGoodCopies());
}

// Each change reads, edits and rewrites the whole site file. Two overlapping changes without a
// common lock would let the later write bring back the other site's old value.
TEST_F(WafrulesTest, ConcurrentChangesOfOneFileAreAllKept) {
    Json sites = Sites();
    // Eight separate sites in one file, all starting at mode 0, so a lost update shows as a 0 left
    // behind for that site.
    for (int i = 0; i < 8; ++i) sites["t" + std::to_string(i)] = JW(R"({"mode":0})");
    WriteSettings(Global(), sites);
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([this, i] {
            // Each worker builds its own body from its own copy of i, so the threads share nothing
            // in the test but the fixture.
            Json body = Json::object();
            body["site_id"] = "t" + std::to_string(i);
            body["mode"] = 3;
            EXPECT_EQ(DoJson("SetSiteRunMode", body), "操作成功");
        });
    // All workers must have finished before the file is read, and a thread object that is still
    // joinable when destroyed would end the whole process.
    for (auto& w : workers) w.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Sites()["t" + std::to_string(i)]["mode"], 3) << i;
}

TEST_F(WafrulesTest, TheEngineNotAnsweringFailsNothing) {
    // Points the notices at a loopback port where no listener is expected, so the attempt fails
    // quickly instead of waiting for a timeout.
    setenv("PALISOR_ENGINE_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(Do("SetSiteRunMode", R"({"site_id":"s1","mode":0})"), "操作成功");
    EXPECT_EQ(Sites()["s1"]["mode"], 0);
    // The log row must be written even though neither notice could be delivered, so logging does
    // not depend on the engine's answer.
    EXPECT_EQ(OptLogs().size(), 1u);
}

TEST_F(WafrulesTest, SimulatedAttackTargetsFromTheDomainList) {
    // Three entries for three cases: a leading "*." is stripped from the name, an entry without a
    // name is skipped, and one without domains still counts, because the name supplies the target.
    WriteText(Engine("domains.json"), R"([{"name":"*.a_com","domains":["*.a.com"]},{"domains":["x"]},{"name":"b_com"}])");
    EXPECT_EQ(Call("Wafrules", "SimulatedAttack", JW("{}"))["res"],
              JW(R"(["http://a_com/?id=1'union select user(),1,3--","http://b_com/?id=1'union select user(),1,3--"])"));
    // An empty list is a valid answer with no targets, while null, tried next, is refused as
    // having no sites.
    WriteText(Engine("domains.json"), "[]");
    EXPECT_EQ(Call("Wafrules", "SimulatedAttack", JW("{}"))["res"], Json::array());
    WriteText(Engine("domains.json"), "null");
    EXPECT_EQ(Do("SimulatedAttack", "{}"), "没有站点");
}

// ---- spider pools ----

class SpiderPoolTest : public WafrulesTest {
protected:
    // Pools are plain JSON files named by their number, placed through HostPath so that tests and
    // module resolve the same location.
    std::string Pool(int n) { return common::HostPath("/www/palisor/nginx/conf.d/waf/inc/" + std::to_string(n) + ".json"); }
};

TEST_F(SpiderPoolTest, NewAddressesJoinThePoolsAndBadDownloadsLeaveThemAlone) {
    pl::testing::VendorStandin vendor(home_.Home("ca.pem"));
    const std::string path = "/api/panel/get_spider";
    // Just pool 1 exists at first. The vendor gives the same answer for each pool, so the result
    // shows the merge for a file that exists and no new file for one that does not.
    WriteText(Pool(1), R"(["1.1.1.1"])");
    vendor.Reply(path, 200, R"(["1.1.1.1","1.1.1.2"])");
    ASSERT_EQ(Do("UpdateSpiderRules", "{}"), "操作成功");
    // The address present on both sides appears once in the result, so the merge removes
    // duplicates and appends what is new.
    EXPECT_EQ(JW(ReadText(Pool(1))), JW(R"(["1.1.1.1","1.1.1.2"])"));
    EXPECT_FALSE(common::PathExists(Pool(2)));  // a pool file is never created
    // Seven pools are requested although one file exists, so a missing pool file does not save the
    // download.
    EXPECT_EQ(vendor.CallsTo(path).size(), 7u);

    // These pools hold addresses the vendor has not sent, so a replaced, emptied or extended file
    // is visible in the raw text compared below.
    WriteText(Pool(3), R"(["3.3.3.3"])");
    WriteText(Pool(4), R"(["4.4.4.4"])");
    WriteText(Pool(5), R"(["5.5.5.5"])");

    // Well-formed JSON of the wrong shape, an array whose elements are not strings, and text that
    // does not parse: each must leave the file byte for byte as it was.
    for (const char* bad : {R"({"a":1})", R"([1,2])", "not json"}) {
        SCOPED_TRACE(bad);
        vendor.Reply(path, 200, bad);
        // A useless download is not reported to the caller; the reply stays a success, so the file
        // comparison below is what proves the refusal.
        ASSERT_EQ(Do("UpdateSpiderRules", "{}"), "操作成功");
        EXPECT_EQ(ReadText(Pool(3)), R"(["3.3.3.3"])");
    }
    // The body is a valid address list, so only the HTTP status can be the reason for ignoring it.
    vendor.Reply(path, 500, R"(["6.6.6.6"])");
    ASSERT_EQ(Do("UpdateSpiderRules", "{}"), "操作成功");
    EXPECT_EQ(ReadText(Pool(4)), R"(["4.4.4.4"])");
    // A body of null parses without error, so it needs its own check that the pool is neither
    // emptied nor overwritten with it.
    vendor.Reply(path, 200, "null");
    ASSERT_EQ(Do("UpdateSpiderRules", "{}"), "操作成功");
    EXPECT_EQ(ReadText(Pool(5)), R"(["5.5.5.5"])");
    // Reads pool 1 through the action after five rounds of bad answers, which shows the addresses
    // merged in the first round have survived them.
    EXPECT_EQ(Call("Wafrules", "GetSpiderRules", JW(R"({"spider_type":1})"))["res"], JW(R"(["1.1.1.1","1.1.1.2"])"));
    EXPECT_EQ(OptLogs().back(), JW(R"([10,"全局更新蜘蛛池成功"])"));
}

TEST_F(SpiderPoolTest, AnUnreachableVendorStillAnswersSuccess) {
    setenv("PALISOR_VENDOR_API", "127.0.0.1:1", 1);
    WriteText(Pool(1), R"(["1.1.1.1"])");
    EXPECT_EQ(Do("UpdateSpiderRules", "{}"), "操作成功");
    // The environment belongs to the whole test process, so the override is taken away again
    // before later tests could inherit it.
    unsetenv("PALISOR_VENDOR_API");
    EXPECT_EQ(ReadText(Pool(1)), R"(["1.1.1.1"])");
    // The notices and the log row come even though no pool was changed, so neither is evidence
    // that a download worked.
    EXPECT_EQ(EngineCalls(), kBothNotices);
    EXPECT_EQ(OptLogs().size(), 1u);
}

// ---- actions on database-held sites ----

class WafrulesDbTest : public WafrulesTest {
protected:
    // The base fixture is prepared before the database is added to it. A fatal failure in SetUp
    // keeps the test body from running, so the tests below can take the database for granted.
    void SetUp() override {
        WafrulesTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseClusterDatabase());
    }
};

// Besides copying a section, this action keeps a per-site count: an existing one is preserved and
// a missing one starts at 0. Compare sql on s1, which keeps 7, with sql on s2, which gets 0.
TEST_F(WafrulesDbTest, GlobalSectionsGoToChosenSites) {
    AddSiteRow("s1", "a.com", JW("{}"), 1);
    AddSiteRow("s2", "b.com", JW("{}"), 2);
    AddSiteRow("s4", "d.com", JW("{}"), 3);  // stored, but without settings
    // Of the three ids, one has a row and settings, one is unknown and one has a row without
    // settings. The last two are left out of the reply without an error.
    EXPECT_EQ(Do("ApplyGlobalRulesToSite", R"({"type":"rce","site_id_list":["s1","nobody","s4"]})"),
              "全局规则【命令执行拦截】应用到以下网站成功：<br/>a.com");
    EXPECT_EQ(Sites()["s1"]["rce"], JW(R"({"mode":1,"ps":"命令执行拦截","count":0})"));
    EXPECT_EQ(Do("ApplyGlobalRulesToSite", R"({"type":"sql","site_id_list":["s1","s2"]})"),
              "全局规则【SQL注入拦截】应用到以下网站成功：<br/>a.com<br/>b.com");
    EXPECT_EQ(Sites()["s1"]["sql"], JW(R"({"mode":3,"ps":"SQL注入拦截","count":7})"));
    EXPECT_EQ(Sites()["s2"]["sql"], JW(R"({"mode":3,"ps":"SQL注入拦截","count":0})"));
    // The reply separates the site names with a line-break tag, while the log row joins them with
    // a full-width comma inside brackets, so the two texts have to be checked separately.
    EXPECT_EQ(OptLogs().back(), JW(R"([10,"全局规则【SQL注入拦截】应用到以下网站成功：【a.com，b.com】"])"));
    // Two calls of the action with two notices each; the ids that were passed over do not add to
    // the total.
    EXPECT_EQ(EngineCalls().size(), 4u);
    // Pins a difference from the other changes: this action tells the engine but does not refresh
    // the last good copies, so they no longer match the settings.
    EXPECT_FALSE(LastGoodCopies());
}

TEST_F(WafrulesDbTest, CdnSwitchRendersTheSiteAgainAndNginxJudgesIt) {
    standins::Standins standin(home_);
    setenv("PALISOR_ENGINE_URL", engine_.Url("").c_str(), 1);  // the fixture's recorder of notices
    pub::InitEngineFiles();  // the nginx folders the renderer writes into
    types::SiteJson site = pl::testing::NewSite("s1", {"a.example"});
    // A name unlike both the id and the domain, so the log lines below prove which of the three is
    // used.
    site.SiteName = "shop";
    auto entry = siteJsonToEntry(site);
    ASSERT_TRUE(entry.ok()) << entry.err().Error();
    // The row has to exist before the actions run, because the switch renders the site again from
    // its stored configuration.
    ASSERT_TRUE(pub::M("site_info").Insert(*entry).ok());
    ASSERT_FALSE(ParseSiteJson(site));
    const std::string vhost = common::HostPath("/www/palisor/nginx/conf.d/vhost/s1.conf");
    // Establishes the starting point: the marker is absent before the switch, so finding it
    // afterwards is the effect of the change.
    ASSERT_EQ(ReadText(vhost).find(" access_log;"), std::string::npos);

    EXPECT_EQ(Do("SetCdnRules", R"({"site_id":"s1","cdn":true,"cdn_baidu":true,"type":"site"})"), "操作成功");
    EXPECT_EQ(Sites()["s1"]["cdn"], true);
    EXPECT_EQ(Sites()["s1"]["cdn_baidu"], false);  // only "not_global" stores it
    EXPECT_NE(ReadText(vhost).find(" access_log;"), std::string::npos);  // the CDN log format
    // The log text follows the request, not the stored value: it mentions the second switch
    // although cdn_baidu is still false in the settings.
    EXPECT_EQ(OptLogs().back(), JW(R"([8,"shop设置CDN状态为：开启，并兼容百度CDN"])"));

    // The same switch with numbers for flags and the other type: cdn_baidu is now stored, the
    // rendered marker disappears again and the log kind changes from 8 to 11.
    EXPECT_EQ(Do("SetCdnRules", R"({"site_id":"s1","cdn":0,"cdn_baidu":1,"type":"not_global"})"), "操作成功");
    EXPECT_EQ(Sites()["s1"]["cdn_baidu"], true);
    EXPECT_EQ(ReadText(vhost).find(" access_log;"), std::string::npos);
    EXPECT_EQ(OptLogs().back(), JW(R"([11,"shop设置CDN状态为：关闭，并兼容百度CDN"])"));

    EXPECT_EQ(Do("SetCdnRules", R"({"site_id":"nobody","cdn":true,"cdn_baidu":true,"type":"site"})"),
              "站点配置获取败：网站【nobody】不存在");
    // Taken after the unknown-site refusal and before the failing render, so the comparison below
    // isolates the render failure.
    const size_t logs = OptLogs().size();
    // Makes the nginx check fail with this message, which must then reach the caller as part of
    // the reply.
    standin.DockerComplain("test", "nginx: [emerg] unknown directive");
    const std::string reply = Do("SetCdnRules", R"({"site_id":"s1","cdn":true,"cdn_baidu":false,"type":"site"})");
    // Searching backwards from position 0 matches at the very start or not at all, so this is a
    // prefix test; the rest of the reply carries the nginx message.
    EXPECT_EQ(reply.rfind("站点配置生成失败：", 0), 0u) << reply;
    EXPECT_NE(reply.find("unknown directive"), std::string::npos);
    // The preceding successful change had stored false, so true here can only come from the
    // request whose render failed.
    EXPECT_EQ(Sites()["s1"]["cdn"], true);  // written before the render, not taken back
    EXPECT_EQ(OptLogs().size(), logs);
    // Two successful switches with two notices each make four, so neither the unknown site nor the
    // failed render told the engine anything.
    EXPECT_EQ(EngineCalls().size(), 4u);
}

TEST_F(WafrulesDbTest, SimulateAttackTargetsOfStoredSites) {
    // The first server name is the target, with its leading "*." removed; the second name, "x",
    // yields no target of its own.
    AddSiteRow("old", "old", JW(R"({"server_name":["*.old.com","x"]})"), 1);
    // The catch-all name "_" is not a host that can be requested, and the next row has no name at
    // all, so both sites must be missing from the result.
    AddSiteRow("under", "u", JW(R"({"server_name":["_"]})"), 2);
    AddSiteRow("none", "n", JW(R"({"server_name":[]})"), 3);
    AddSiteRow("new", "new", JW(R"({"server_name":["new.com"]})"), 4);
    Json targets = Call("Wafrules", "SimulateAttack", JW("{}"))["res"];
    JsonToMapOrder(targets);
    // Site "new" is listed before "old" although it was added later, so the order is part of the
    // expectation. Neither site was given settings here, and mode is then reported as 0.
    EXPECT_EQ(targets,
              JW(R"([{"site_id":"new","url":"http://new.com/?id=ls /etc/passwd","mode":0},
                     {"site_id":"old","url":"http://old.com/?id=ls /etc/passwd","mode":0}])"));
}

// ---- on a cluster master ----

class WafrulesMasterTest : public WafrulesTest {
protected:
    // Overrides the fixture's role for these tests, so the flag checks below run as on a master
    // node.
    int Role() const override { return 1; }
};

// The flag follows the action, not its outcome: SetCcRules with just a type is refused for missing
// parameters and still raises it, while SetIdcDeny succeeds in the same form as SetHvv and does
// not.
TEST_F(WafrulesMasterTest, ChangingActionsAskForTheFullPush) {
    const std::string flag(cluster_core::kSyncAllConfigFlag);
    struct Case {
        const char* action;
        const char* body;
        bool flagged;
    } cases[] = {
        {"SetHvv", R"({"site_id":"","open":1,"type":"global"})", true},
        {"SetIdcDeny", R"({"site_id":"","open":1,"type":"global"})", false},
        {"SetCcRules", R"({"type":"global"})", true},  // a failure asks too
        {"GetGlobalRules", "{}", false},
        {"SetSiteRunMode", R"({"site_id":"s1","mode":1})", true},
        {"RecoverDefaultConfig", R"({"site_id":"s1","type":"site"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Cleared before each row, since a flag left by the previous action would make the rows
        // expecting false fail and hide a missing flag in the others.
        cache::Remove(flag);
        (void)Do(c.action, c.body);
        EXPECT_EQ(cache::Has(flag), c.flagged);
    }
}

}  // namespace
}  // namespace pl::modules
