#pragma once
// A temporary host tree for the file-held site model: the engine and container stand-ins, the
// engine's settings with a route token, the new-site template, the working folders, a fixed
// clock and a fixed random source (so node ids and times in records repeat).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "public/domains.h"
#include "public/site_create.h"
#include "public/site_json.h"
#include "public/site_nginx.h"
#include "public/waf_config.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::testing {

inline constexpr int64_t kFixedUnix = 1767225600;  // 2026-01-01T00:00:00Z

class FileSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock::SetNowForTest([] { return clock::TimePoint(std::chrono::seconds(kFixedUnix)); });
        // Each test starts the sequence afresh, so ids do not depend on which tests ran before.
        auto next = std::make_shared<unsigned char>(0);
        common::detail::SetRandomReaderForTest([next](unsigned char* buf, size_t len) {
            for (size_t i = 0; i < len; ++i) buf[i] = (*next)++;
            return Err();
        });
        standins_ = std::make_unique<standins::Standins>(home_);
        WriteText(Root("/www/palisor/nginx/conf.d/waf/config/config.json"),
                  R"({"route_token":"tok","cc":{"open":true,"mode":1},"sql":{"mode":2}})");
        WriteText(home_.Home("config/waf_site.json"), R"({"mode":2,"cc":{"open":false},"smart_cc":{"open":false}})");
        pub::InitEngineFiles();
    }
    void TearDown() override {
        clock::SetNowForTest(nullptr);
        common::detail::SetRandomReaderForTest(nullptr);
    }

    std::string Root(const std::string& abs) const { return home_.Root(abs); }
    std::string Read(const std::string& abs) const { return ReadText(Root(abs)); }
    bool Exists(const std::string& abs) const { return common::PathExists(Root(abs)); }
    Json ReadJson(const std::string& abs) const {
        auto v = JsonDecode(Read(abs));
        return v.ok() ? *v : Json();
    }
    standins::Standins& stand() { return *standins_; }

    // A plain-HTTP site created through AddSite.
    Err AddHttpSite(const std::vector<std::string>& domains, const std::vector<std::string>& origins,
                    const std::string& name = "site") {
        pub::AddSiteRequest r;
        r.domains = domains;
        r.origins = origins;
        r.site_name = name;
        r.polling_algorithm = "round_robin";
        return pub::AddSite(r);
    }
    // A registered site as creation leaves it (record, registry, domains.json, user include,
    // vhost text), written without asking nginx; tweak changes the record first.
    void SeedSite(const std::string& id, const std::vector<std::string>& names,
                  const std::vector<std::string>& origins = {"http://10.0.0.1"},
                  const std::function<void(pub::SiteJson&)>& tweak = {}) {
        pub::NewSiteSettings s;
        s.site_name = id;
        s.polling_algorithm = "round_robin";
        s.host = "$host_optimize";
        s.ports = {"80"};
        for (const auto& n : names) s.listen_tags.push_back({{n, "80"}});
        pub::SiteJson site = pub::NewSiteJson(id, names, origins, false, s);
        if (tweak) tweak(site);
        ASSERT_FALSE(pub::WriteSiteJson(site));
        ASSERT_FALSE(pub::WriteSiteID(id, id));
        ASSERT_FALSE(pub::WriteDomain(site.Server.ServerName, id));
        WriteText(Root("/www/palisor/nginx/conf.d/user/" + id + ".conf"), "");
        ASSERT_FALSE(pub::RenderSiteConf(id));
    }
    pub::SiteJson Record(const std::string& site_id) {
        auto s = pub::GetSiteJson(site_id);
        EXPECT_TRUE(s.ok()) << s.err().Error();
        return s.ok() ? *s : pub::SiteJson{};
    }
    // nginx's verdict on the tree as it is now.
    std::vector<std::string> NginxCalls() { return stand().DockerCalls(); }

    TempHome home_;
    std::unique_ptr<standins::Standins> standins_;
};

}  // namespace pl::testing
