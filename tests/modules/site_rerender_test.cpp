// The stored sites' nginx text rendered again as one change, against real `nginx -t` in the
// container stand-in: unchanged files are left alone, one test and one reload serve the set, and
// a site whose text nginx refuses keeps the files it had.
#include "modules/site_rerender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/logging/logging.h"
#include "modules/site_edit_fixture.h"
#include "providers/installer.h"

namespace pl::modules {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

class SiteRerender : public pl::testing::SiteEditTest {
protected:
    struct stat Stat(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }
    size_t Count(const std::vector<std::string>& calls, const std::string& what) {
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), what));
    }
    void ForgetDockerCalls() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the creations' delayed reloads
        WriteText(Root("/.standins/docker/calls.log"), "");
    }
};

TEST_F(SiteRerender, WritesWhatChangedTestsOnceAndTakesBackARefusedSite) {
    logging::SetLevelForTest(logging::kDebug);
    const std::string kept = CreateHttp({"kept.example.com"});
    const std::string lost = CreateHttp({"lost.example.com"});
    const std::string refused = CreateHttp({"refused.example.com"});
    const std::string paused = CreateHttp({"paused.example.com"});
    const std::string broken = CreateHttp({"broken.example.com"});
    const auto kept_before = Stat(Vhost(kept));
    const std::string refused_text = ReadText(Vhost(refused));
    // The image lost one vhost file; one record now holds a text nginx refuses; one site was
    // paused behind the files' back; one record no longer decodes.
    ASSERT_TRUE(std::filesystem::remove(Vhost(lost)));
    EditServer(refused, [](Json& s) { s["user_include_text"] = "no_such_directive on;"; });
    ASSERT_TRUE(conn->Exec("UPDATE site_info SET status = 0 WHERE site_id = '" + paused + "'").ok());
    ASSERT_TRUE(conn->Exec("UPDATE site_info SET server = '{broken' WHERE site_id = '" + broken + "'").ok());
    ForgetDockerCalls();

    const auto report = RerenderSitesTogether({kept, lost, refused, paused, broken, "no_such_site"});
    EXPECT_EQ(report.sites, 6u);
    EXPECT_EQ(report.changed, 2u);  // lost written, paused removed
    EXPECT_EQ(report.refused, 1u);
    EXPECT_EQ(report.failed, 2u);
    EXPECT_EQ(report.tests, 2);
    EXPECT_TRUE(report.reloaded);
    const auto calls = DockerCalls();
    EXPECT_EQ(Count(calls, "exec palisor_nginx nginx -t"), 2u);
    EXPECT_EQ(Count(calls, "exec palisor_nginx nginx -s reload"), 1u);

    const auto kept_after = Stat(Vhost(kept));
    EXPECT_EQ(kept_after.st_ino, kept_before.st_ino);  // not written again
    EXPECT_TRUE(common::PathExists(Vhost(lost)));
    EXPECT_EQ(ReadText(Vhost(refused)), refused_text);
    EXPECT_EQ(ReadText(UserConf(refused)), "");
    EXPECT_FALSE(common::PathExists(Vhost(paused)));
    EXPECT_TRUE(common::PathExists(UserConf(paused)));
    const std::string log = pl::testing::DebugLog();
    EXPECT_NE(log.find("[" + refused + "]"), std::string::npos) << log;
    EXPECT_NE(log.find("no_such_directive"), std::string::npos) << log;
    EXPECT_NE(log.find("[" + broken + "]"), std::string::npos) << log;
    EXPECT_NE(log.find("[no_such_site]"), std::string::npos) << log;

    // Nothing left to change: no file written, nginx not even asked.
    EditServer(refused, [](Json& s) { s["user_include_text"] = ""; });
    ForgetDockerCalls();
    const auto again = RerenderSitesTogether({kept, lost, refused, paused});
    EXPECT_EQ(again.changed, 0u);
    EXPECT_EQ(again.tests, 0);
    EXPECT_FALSE(again.reloaded);
    EXPECT_TRUE(DockerCalls().empty());
}

// A complaint that names none of the new texts (here: nginx out of file descriptors) keeps every
// site as it was, and the refusal says which limit to raise.
TEST_F(SiteRerender, AComplaintAboutNoneOfTheSitesKeepsThemAll) {
    const std::string a = CreateHttp({"a.example.com"});
    const std::string b = CreateHttp({"b.example.com"});
    ASSERT_TRUE(std::filesystem::remove(Vhost(a)));
    ASSERT_TRUE(std::filesystem::remove(Vhost(b)));
    ForgetDockerCalls();
    standins->DockerComplain(
        "test", "nginx: [emerg] open() \"/www/wwwlogs/a.log\" failed (24: Too many open files)\n", 1);
    const auto report = RerenderSitesTogether({a, b});
    EXPECT_EQ(report.changed, 0u);
    EXPECT_EQ(report.refused, 2u);
    EXPECT_EQ(report.tests, 1);
    EXPECT_FALSE(report.reloaded);
    EXPECT_FALSE(common::PathExists(Vhost(a)));
    EXPECT_FALSE(common::PathExists(Vhost(b)));
    EXPECT_EQ(DockerCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -t"}));
    EXPECT_NE(pl::testing::DebugLog().find("worker_rlimit_nofile"), std::string::npos);
}

// nginx's output may warn about one site's file before it refuses another's: the refused one
// is taken back, the warned one keeps its new text.
TEST_F(SiteRerender, AWarningAboutASiteDoesNotRefuseIt) {
    const std::string warned = CreateHttp({"warned.example.com"});
    const std::string refused = CreateHttp({"refused.example.com"});
    ASSERT_TRUE(std::filesystem::remove(Vhost(warned)));
    EditServer(refused, [](Json& s) { s["user_include_text"] = "no_such_directive on;"; });
    ForgetDockerCalls();
    standins->DockerWarn("test", "nginx: [warn] an old form in /etc/nginx/vhost/" + warned + ".conf:2\n");
    const auto report = RerenderSitesTogether({warned, refused});
    EXPECT_EQ(report.changed, 1u);
    EXPECT_EQ(report.refused, 1u);
    EXPECT_TRUE(report.reloaded);
    EXPECT_TRUE(common::PathExists(Vhost(warned)));
    EXPECT_EQ(ReadText(UserConf(refused)), "");
}

// A reload nginx fails is said as failed: the texts passed the test and stay, but nothing
// says they are served.
TEST_F(SiteRerender, AFailedReloadIsNotReportedAsDone) {
    const std::string a = CreateHttp({"a.example.com"});
    ASSERT_TRUE(std::filesystem::remove(Vhost(a)));
    standins->DockerComplain("reload", "nginx: [emerg] reload refused\n", 1);
    const auto report = RerenderSitesTogether({a});
    EXPECT_EQ(report.changed, 1u);
    EXPECT_FALSE(report.reloaded);
    EXPECT_TRUE(common::PathExists(Vhost(a)));
    EXPECT_NE(pl::testing::DebugLog().find("重载nginx失败"), std::string::npos);
}

}  // namespace
}  // namespace pl::modules
