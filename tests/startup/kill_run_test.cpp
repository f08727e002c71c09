// The long kill run, on demand (scripts/kill-run.sh; disabled in `make test`): the console is
// killed again and again inside site deletions, forwarding changes and the start-up re-render, at
// armed moments and at random times. After every restart the rows, the engine files, the vhosts
// and tcp.conf must agree, and the next change of the same kind must go through.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/common/record.h"
#include "startup/killed_console.h"

namespace pl::testing {
namespace {

using namespace std::chrono_literals;

// A comment line to nginx, so a vhost that carries it still loads but differs from the text its
// rows give. Check takes its absence as proof that the start wrote the vhost anew.
constexpr const char* kMarker = "# kill run: as nginx has it\n";

// An unset or empty variable gives the fallback. Text that does not begin with a number counts as
// 0 through atoi.
int EnvNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

class KillRun : public KilledConsole {
protected:
    std::string Vhost(const std::string& id) const {
        return common::HostPath("/www/palisor/nginx/conf.d/vhost/" + id + ".conf");
    }

    // The stored sites: id -> whether it has a certificate.
    std::map<std::string, bool> Sites() {
        // A failed query fails the test but still gives an empty map, so callers see no sites
        // rather than stale ones.
        std::map<std::string, bool> out;
        auto rows = conn_->Query("SELECT site_id, server FROM site_info");
        EXPECT_TRUE(rows.ok());
        if (!rows.ok()) return out;
        for (const auto& r : *rows) {
            // The server column holds JSON text. A row whose text does not parse is listed without
            // a certificate, so Check asks for no certificate file for it.
            auto server = JsonDecode(r["server"].get<std::string>());
            const bool tls = server.ok() && (*server)["ssl"].value("is_ssl", 0) == 1;
            out[r["site_id"].get<std::string>()] = tls;
        }
        return out;
    }

    std::string NewSite() {
        // The number moves on even when the creation is refused, so no domain is tried twice. Even
        // numbers get a certificate and odd ones do not: 0 gives k0.example.com with TLS, 1 gives
        // k1.example.com without.
        const int n = next_site_++;
        const std::string domain = "k" + std::to_string(n) + ".example.com";
        const Json reply = Api("/api/wafmastersite/create_site", n % 2 ? NewSiteRequest({domain}) : TlsSiteRequest(domain));
        if (reply["code"] != 0) {
            ++blocked_;
            ADD_FAILURE() << "creation refused: " << JsonDump(reply);
            return {};
        }
        // The id is built here, not read from the reply: dots become underscores and _0 follows,
        // so k3.example.com has the id k3_example_com_0. An empty string stands for a refused
        // creation.
        return "k" + std::to_string(n) + "_example_com_0";
    }

    // The vector must not be empty: size() - 1 would wrap around and the index would fall outside
    // it. Callers fill their list first.
    template <typename T>
    const T& Pick(const std::vector<T>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
    }
    bool Coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
    // Drawn in microseconds so kills also land between whole milliseconds. Both ends are included:
    // 400 gives 0 to 400000.
    std::chrono::microseconds Delay(int max_ms) {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_ms * 1000)(rng_));
    }

    // A kill at an armed moment or after a random delay; counted by kind and moment.
    void Kill(const std::string& kind, const std::vector<std::string>& moments, const std::string& path,
              const Json& body, int max_ms) {
        // About half of the kills wait for a named moment, which reaches narrow windows a random
        // delay would rarely hit. The other half can land between the named moments.
        if (Coin()) {
            const std::string moment = Pick(moments);
            // The site id is replaced so kills at the same step share one count: "wrote
            // site_changes/k3_example_com_0.json" is counted under "deletion at wrote
            // site_changes/<id>.json".
            ++kills_[kind + " at " + std::regex_replace(moment, std::regex("k[0-9]+_example_com_0"), "<id>")];
            KillAt(moment, path, body);
        } else {
            // Only KillAfter knows whether the answer beat the kill, so this branch counts
            // afterwards. A kill after the answer tests work that was already reported as done.
            const bool answered = KillAfter(Delay(max_ms), path, body);
            ++kills_[kind + (answered ? " after its answer" : " at a random time")];
        }
    }

    // Every site's rows, files and engine entries agree; tcp.conf is what the list gives; no record,
    // temporary or re-render leftover stays once the start has settled.
    void Check(const std::string& after) {
        // Up returns once the login works, while the start may still be settling records or
        // rendering vhosts. The files are therefore polled for up to a minute before anything is
        // compared.
        const bool settled = WaitUntil(
            [&] {
                if (!OpenRecords().empty()) return false;
                for (const auto& [id, tls] : Sites())
                    if (ReadText(Vhost(id)).find(kMarker) != std::string::npos) return false;
                return true;
            },
            60s);
        // ADD_FAILURE does not end the function, so one call reports all the disagreements it
        // finds and the run goes on to the next round.
        auto fail = [&](const std::string& what) {
            ++disagreements_;
            ADD_FAILURE() << after << ": " << what;
        };
        if (!settled) fail("the start did not settle its records or re-render: " + JsonDump(Json(OpenRecords())));
        // Read again after the wait, so that the comparison uses the rows as they are once the
        // start has settled. First direction: what a stored site must have.
        const auto sites = Sites();
        for (const auto& [id, tls] : sites) {
            for (const auto& [what, present] : SiteFiles(id))
                if (!present) fail(id + ": " + what + " missing for a stored site");
            if (tls && !common::PathExists(common::HostPath("/www/palisor/nginx/conf.d/cert/" + id + "/fullchain.pem")))
                fail(id + ": certificate missing for a stored site");
        }
        // Second direction: ids are gathered from the files and lists whether or not a row exists,
        // then those without a row are reported. This finds what a half-done deletion left behind.
        std::set<std::string> named;
        std::error_code ec;
        // The file name without .conf is the id. A directory that cannot be opened sets ec and
        // adds no names, instead of throwing.
        for (const char* dir : {"/www/palisor/nginx/conf.d/vhost", "/www/palisor/nginx/conf.d/user"})
            for (auto it = std::filesystem::directory_iterator(common::HostPath(dir), ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
                if (it->path().extension() == ".conf") named.insert(it->path().stem().string());
        // Certificates lie in one directory per site, so the whole entry name is the id and no
        // extension is cut.
        for (auto it = std::filesystem::directory_iterator(common::HostPath("/www/palisor/nginx/conf.d/cert"), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            named.insert(it->path().filename().string());
        // Both the list in the waf configuration and its mirror are read, since a kill between the
        // two writes can leave an id in just one. These are arrays with the id under "name";
        // site.json below is keyed by id.
        for (const char* file : {"/www/palisor/nginx/conf.d/waf/config/domains.json", "/www/palisor/vhost/site_json/domains.json"}) {
            auto list = JsonDecode(ReadText(common::HostPath(file)));
            if (list.ok() && list->is_array())
                for (const auto& e : *list) named.insert(e.value("name", std::string()));
        }
        for (const char* file : {"/www/palisor/nginx/conf.d/waf/config/site.json", "/www/palisor/vhost/site_json/site.json"}) {
            auto map = JsonDecode(ReadText(common::HostPath(file)));
            if (map.ok() && map->is_object())
                for (const auto& [id, v] : map->items()) named.insert(id);
        }
        named.erase("user");  // the shared user.conf every site names
        for (const auto& id : named)
            if (!sites.contains(id)) fail(id + ": files or entries left without a row");
        if (!StreamAsListed()) fail("tcp.conf is not what the forward list gives");
        const auto temps = Temporaries(common::HostPath("/www/palisor"));
        if (!temps.empty()) fail("temporaries left: " + JsonDump(Json(temps)));
    }

    // A change of the same kind, not killed, must go through.
    void Later(const std::string& what, const Json& reply) {
        if (reply["code"] == 0) return;
        ++blocked_;
        ADD_FAILURE() << what << " refused: " << JsonDump(reply);
    }

    // The one source for the choice of kind, target, moment and delay, so the seed fixes the
    // draws. Where a randomly timed kill lands still depends on the machine's speed.
    std::mt19937 rng_;
    std::map<std::string, int> kills_;
    // blocked_ counts refused creations from NewSite as well as refused changes from Later.
    // next_site_ is the number the next domain gets.
    int restarts_ = 0, disagreements_ = 0, blocked_ = 0, next_site_ = 0;
};

// Each round picks one of three kinds, kills the console in it, starts it again, checks, makes an
// unkilled change of the same kind and checks once more. The DISABLED_ prefix makes GoogleTest
// skip the test unless disabled tests are asked for.
TEST_F(KillRun, DISABLED_DeletionsForwardsAndTheRerender) {
    const int target = EnvNumber("PALISOR_KILL_RUN_KILLS", 300);
    const unsigned seed = static_cast<unsigned>(EnvNumber("PALISOR_KILL_RUN_SEED", static_cast<int>(std::random_device{}())));
    rng_.seed(seed);
    std::printf("kill run: %d kills, seed %u\n", target, seed);
    ASSERT_NO_FATAL_FAILURE(Up());
    // Numbers 0 to 3, so the run begins with two sites with a certificate and two without.
    for (int i = 0; i < 4; ++i) NewSite();
    ASSERT_EQ(Api("/api/nginx/add_tcp_load_balance", ForwardRequest(std::to_string(FreeLoopbackPort())))["code"], 0);

    int done = 0;
    // A fatal failure inside Kill only returns from the helper, so it is looked for here.
    // Disagreements and refusals are not fatal and do not stop the run.
    while (done < target && !HasFatalFailure()) {
        const int kind = std::uniform_int_distribution<int>(0, 2)(rng_);
        std::string after;
        if (kind == 0) {
            auto sites = Sites();
            // Deletions can use up the sites, and Pick needs at least one.
            if (sites.empty()) NewSite(), sites = Sites();
            std::vector<std::string> ids;
            for (const auto& [id, tls] : sites) ids.push_back(id);
            const std::string id = Pick(ids);
            after = "deletion of " + id;
            // Each text must match a moment the console really passes in this change. Otherwise it
            // does not die, and KillAt fails after waiting up to a minute for it.
            Kill("deletion", {"wrote site_changes/" + id + ".json", "wrote waf/config/site.json",
                              "wrote vhost/site_json/site.json", "wrote vhost/site_json/domains.json",
                              "wrote waf/config/domains.json", "nginx test", "nginx tested", "site-change commit",
                              "site-change committed"},
                 "/api/wafmastersite/delete_site", Json{{"site_id", id}}, 400);
        } else if (kind == 1) {
            auto rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
            ASSERT_TRUE(rules.ok());
            const std::vector<std::string> moments = {"wrote site_changes/forwards.json", "temp nginx_json/nginx.json",
                                                      "wrote nginx_json/nginx.json", "temp stream/tcp.conf",
                                                      "wrote stream/tcp.conf", "nginx test", "nginx tested",
                                                      "nginx reload"};
            // With no rule stored, adding is the only possible change. Otherwise 0 adds, 1 changes
            // and 2 deletes.
            const int op = rules->empty() ? 0 : std::uniform_int_distribution<int>(0, 2)(rng_);
            if (op == 0) {
                after = "forward added";
                Kill("forward add", moments, "/api/nginx/add_tcp_load_balance",
                     ForwardRequest(std::to_string(FreeLoopbackPort())), 300);
            } else {
                std::vector<std::string> names;
                for (const auto& [name, r] : *rules) names.push_back(name);
                const std::string name = Pick(names);
                Json rule = ToJson(rules->at(name));
                if (op == 1) {
                    after = "forward " + name + " changed";
                    // The rule goes back whole with one value changed. done grows with each round,
                    // so the value differs from those sent in earlier rounds: 60 + 12 gives "72".
                    rule["not_timeout"] = std::to_string(60 + done);
                    Kill("forward change", moments, "/api/nginx/modify_tcp_load_balance",
                         Json{{"load_balance_name", name}, {"load_info", rule}}, 300);
                } else {
                    after = "forward " + name + " deleted";
                    Kill("forward deletion", moments, "/api/nginx/del_tcp_load_balance",
                         Json{{"load_balance_name", name}, {"is_del_port", false}, {"port", rule["listen_port"]}}, 300);
                }
            }
        } else {
            auto sites = Sites();
            if (sites.empty()) NewSite(), sites = Sites();
            console_.reset();  // an idle console: not counted
            // Texts nginx has that the rows no longer give, as after an upgrade of the renderer.
            std::vector<std::string> edited;
            // The first site is edited without a coin toss, so there is at least one vhost to
            // render again and Pick(edited) below has something to choose from.
            for (const auto& [id, tls] : sites)
                if (edited.empty() || Coin()) {
                    WriteText(Vhost(id), ReadText(Vhost(id)) + kMarker);
                    edited.push_back(id);
                }
            after = "start-up re-render of " + std::to_string(edited.size()) + " sites";
            if (Coin()) {
                // Only edited vhosts differ from what the rows give, so the armed vhost write is
                // picked among them.
                const std::vector<std::string> moments = {"wrote site_changes/rerender.json",
                                                          "wrote vhost/" + Pick(edited) + ".conf", "nginx test",
                                                          "nginx tested", "nginx reload"};
                const std::string moment = Pick(moments);
                // The moment is cut at its first space and only a vhost name is replaced: "wrote
                // vhost/k3_example_com_0.conf" becomes "wrote vhost/<id>.conf", while "nginx test"
                // is put together again unchanged.
                ++kills_["re-render at " + moment.substr(0, moment.find(' ')) +
                         (moment.starts_with("wrote vhost/") ? " vhost/<id>.conf" : moment.substr(moment.find(' ')))];
                ASSERT_NO_FATAL_FAILURE(StartKilledAt(moment));
            } else {
                ++kills_["start at a random time"];
                // No moment is armed here. The delay of up to 2.5 seconds can end before, during
                // or after the re-render.
                StartKilledAfter(Delay(2500));
            }
        }
        ++done;
        // The killed console is replaced and logged in to afresh, since the calls in Check's
        // follow-up need a running console and a valid token.
        ASSERT_NO_FATAL_FAILURE(Up());
        ++restarts_;
        Check("after a kill in the " + after);
        // The next change of that kind.
        if (kind == 0) {
            // The new site makes up for the one deleted. Half the time it is deleted again, this
            // time without a kill.
            const std::string id = NewSite();
            if (!id.empty() && Coin()) Later("deletion of " + id, Api("/api/wafmastersite/delete_site", Json{{"site_id", id}}));
        } else if (kind == 1) {
            auto rules = pub::ReadTcpLoadJsonFile(pub::TcpStoreFile());
            // Deleting once there are more than four rules, and adding otherwise, keeps the list
            // small over hundreds of rounds.
            if (rules.ok() && rules->size() > 4) {
                const auto& [name, r] = *rules->begin();
                Later("forward deletion", Api("/api/nginx/del_tcp_load_balance",
                                              Json{{"load_balance_name", name}, {"is_del_port", false}, {"port", r.ListenPort}}));
            } else {
                Later("forward add", Api("/api/nginx/add_tcp_load_balance", ForwardRequest(std::to_string(FreeLoopbackPort()))));
            }
        } else {
            auto sites = Sites();
            // With no site left there is nothing to edit, and the step is skipped.
            if (!sites.empty())
                Later("site edit", Api("/api/wafmastersite/modify_site",
                                       Json{{"site_id", sites.begin()->first}, {"types", "modifyCommon"},
                                            {"server", Json{{"proxy_info", Json{{"proxy_connect_timeout", "30s"},
                                                                                {"proxy_send_timeout", "40s"},
                                                                                {"proxy_read_timeout", "50s"}}},
                                                            {"client", Json{{"max_body_size", "20m"}}}}}}));
        }
        // Checked again because the follow-up change rewrites the same files and could bring out a
        // leftover of the kill.
        Check("after the change that followed");
        if (done % 25 == 0) std::printf("kill run: %d kills, %d disagreements, %d refused later changes\n", done,
                                        disagreements_, blocked_);
        // Output to a pipe or file is buffered in blocks, so without the flush the progress lines
        // would come late.
        std::fflush(stdout);
    }
    std::printf("kill run (seed %u): %d kills, %d restarts, %d disagreements, %d refused later changes\n", seed, done,
                restarts_, disagreements_, blocked_);
    for (const auto& [what, n] : kills_) std::printf("  %4d  %s\n", n, what.c_str());
    EXPECT_EQ(disagreements_, 0);
    EXPECT_EQ(blocked_, 0);
}

}  // namespace
}  // namespace pl::testing
