/*
 * Drives the Wafrules actions against real files under a test root and reads back what they leave
 * there. Each settings file exists twice, as an engine copy and a mirror, and the readers fail the
 * test when the two differ. The setup registers the routes and then writes the files, so a test
 * can call an action at once through Do or DoJson and compare the result through Global and Sites.
 * The clock starts at 1700000000, which makes the times stored in rules predictable.
 */
#pragma once
// The protection settings editor's tests: both copies of config.json and site.json with a few
// sections, one file-held site record (s1 named "a.com"), the Wafrules routes, and readers of
// the settings, the last good copies and the site_info rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "modules/rule_module_fixture.h"
#include "modules/waf_rules.h"
#include "support/manual_clock.h"

namespace pl::testing {

inline Json JW(std::string_view text) { return JsonDecode(text).value(); }

class WafrulesTest : public RuleModuleTest {
protected:
    static constexpr const char* kConfig = R"({"route_token":"engine-token",
        "cc":{"status":444,"cc_type_status":2,"limit":120,"endtime":300,"open":true,"cycle":60,"is_cc_url":true},
        "number_attacks":{"retry_cycle":120,"retry":10,"retry_time":600},
        "file_upload":{"mode":3,"status":444},"file_scan":{"mode":1,"cycle":60,"limit":10},
        "sql":{"mode":3,"ps":"SQL注入拦截"},"rce":{"mode":1,"ps":"命令执行拦截","count":3},
        "method_type":{"GET":true},"header_len":{"Cookie":4096},"idc":{"mode":0,"ps":"IDC限制","note":"x"}})";
    // Site s2 holds little more than its mode and a short cc section, so actions also meet a site
    // that lacks most sections s1 has.
    static constexpr const char* kSites = R"({
        "s1":{"mode":2,"cdn":false,"cdn_baidu":false,"cdn_header":["x-real-ip"],
              "cc":{"status":444,"cc_type_status":2,"limit":120,"endtime":300,"open":true,"cycle":60,"is_cc_url":true},
              "number_attacks":{"retry_cycle":120,"retry":10,"retry_time":600},"smart_cc":{"open":false,"max_qps":50},
              "file_upload":{"mode":3,"status":444},"sql":{"mode":3,"count":7},"rce":{"mode":2,"count":9}},
        "s2":{"mode":1,"cc":{"open":false,"is_cc_url":false}}})";

    void SetUp() override {
        RuleModuleTest::SetUp();
        modules::RegisterWafrules();
        WriteSettings(JW(kConfig), JW(kSites));
        WriteText(common::HostPath("/www/palisor/vhost/site_json/s1.json"), R"({"site_name":"a.com","add_time":1})");
        // The directory is made but left empty, so LastGoodCopies is false until an action writes
        // the copies.
        ASSERT_FALSE(common::MkdirAll(common::HostPath("/www/palisor/vhost/history_backups/config")));
        WriteText(common::HostPath("/www/palisor/nginx/conf.d/waf/config/domains.json"), R"([{"name":"s1","domains":["a.com"]}])");
    }

    static std::string Engine(const std::string& name) {
        return common::HostPath("/www/palisor/nginx/conf.d/waf/config/" + name);
    }
    static std::string Mirror(const std::string& name) { return common::HostPath("/www/palisor/vhost/site_json/" + name); }

    // Replaces both copies with the same text, which keeps the comparison in Settings valid when a
    // test brings settings of its own.
    void WriteSettings(const Json& global, const Json& sites) {
        for (const auto& [name, value] : {std::pair{"config.json", global}, std::pair{"site.json", sites}}) {
            WriteText(Engine(name), JsonDump(value));
            WriteText(Mirror(name), JsonDump(value));
        }
    }
    // The engine copy; the mirror must hold the same.
    Json Settings(const std::string& name) {
        const std::string engine = ReadText(Engine(name));
        EXPECT_EQ(engine, ReadText(Mirror(name))) << name;
        return JsonDecode(engine).value();
    }
    Json Global() { return Settings("config.json"); }
    Json Sites() { return Settings("site.json"); }
    // True once all three files are there; their content is not looked at.
    bool LastGoodCopies() {
        for (const char* name : {"domains.json", "site.json", "config.json"})
            if (!common::PathExists(common::HostPath("/www/palisor/vhost/history_backups/config/") + name)) return false;
        return true;
    }

    std::string Do(const std::string& action, const std::string& body) { return Res("Wafrules", action, JW(body)); }
    std::string DoJson(const std::string& action, const Json& body) { return Res("Wafrules", action, body); }

    // The server column takes the object as JSON text. On failure ASSERT_TRUE leaves this helper
    // alone, and the calling test runs on with the failure recorded.
    void AddSiteRow(const std::string& site_id, const std::string& name, const Json& server, int64_t created) {
        ASSERT_TRUE(conn_->Exec("INSERT INTO site_info (site_id, site_name, server, create_time) VALUES (?,?,?,?)", false,
                                {Json(site_id), Json(name), Json(JsonDump(server)), Json(created)})
                        .ok());
    }

    ManualClock clk_{ManualClock::At(1700000000)};
};

}  // namespace pl::testing
