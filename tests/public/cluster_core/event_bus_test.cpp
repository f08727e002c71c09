// The cluster link in one process: a master's HTTPS endpoint over a private MariaDB database and
// node agents that talk to it over loopback, with the timing scaled down.
#include "public/cluster_core/event_bus.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/jwt/jwt.h"
#include "core/registry.h"
#include "core/common/context.h"
#include "core/common/fsutil.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/request.h"
#include "core/server.h"
#include "modules/cluster.h"
#include "modules/cluster_lower.h"
#include "modules/config.h"
#include "modules/report.h"
#include "providers/installer.h"
#include "providers/mysql.h"
#include "providers/sqlite.h"
#include "public/cluster_core/cipher.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/common/link_timing.h"
#include "public/cluster_core/event_catalogue.h"
#include "public/cluster_core/event_id.h"
#include "public/cluster_core/link_tokens.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/cluster_core/tools.h"
#include "types/cluster_nodes.h"
#include "public/db/db_test_support.h"
#include "public/http.h"
#include "startup/console_process.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/node_processes.h"
#include "support/recording_process.h"
#include "support/temp_home.h"
#include "support/test_cert.h"
#include "tools/statseed/engine_stats.h"

namespace pl::cluster_core {
namespace {

using namespace std::chrono_literals;

const std::string kSidA(32, 'a');
const std::string kSidB(32, 'b');

// Node handlers of the tests.
struct Probe {
    core::ResponsePtr Echo(const Json& data) { return core::Success(data); }
    core::ResponsePtr Refuse(const Json&) { return core::Fail("拒绝执行"); }
    std::string Plain(const Json&) { return "not a reply"; }
    // Holds its task a while, counting how many run at once.
    core::ResponsePtr Slow(const Json&) {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --running;
        return core::Success();
    }
    std::atomic<int> running{0}, most{0};
};

class ClusterLink : public pl::testing::PrivateMySqlTest {
protected:
    void SetUp() override {
        setenv("PALISOR_CLUSTER_TIME_SCALE", "0.1", 1);  // pulls held 3 s, beats every 3 s
        setenv("PALISOR_LOCAL_IP_PROBE", "127.0.0.1:9", 1);
        ASSERT_NO_FATAL_FAILURE(PrivateMySqlTest::SetUp());
        for (const char* script : {"create_table_cluster_nodes.sql", "create_table_cluster_link_tokens.sql"})
            ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, script));
        ASSERT_FALSE(common::MkdirAll(home_.Home("ssl")));
        cert_file_ = home_.Home("ssl/certificate.pem");
        ASSERT_FALSE(common::WriteFileAtomic(cert_file_, cert_.CertPem()));
        ASSERT_FALSE(common::WriteFileAtomic(home_.Home("ssl/privateKey.pem"), cert_.Pkcs8Pem(), 0600));
        pin_ = pub::CertificateFileSha256(cert_file_).value();

        bus_ = InstallEventBus();
        modules::RegisterClusterRoute();
        server_ = std::make_unique<core::Server>();
        server_->Addr = "127.0.0.1:0";
        server_->CertificatePemFile = cert_file_;
        server_->PrivateKeyPemFile = home_.Home("ssl/privateKey.pem");
        ASSERT_FALSE(server_->Listen());
        runner_ = std::thread([this] { (void)server_->Run(); });
        url_ = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/api/cluster/main";
    }

    void TearDown() override {
        for (auto& a : agents_) a->Stop();
        for (auto& t : agent_threads_) t.join();
        if (server_) server_->Shutdown();
        if (runner_.joinable()) runner_.join();
        PrivateMySqlTest::TearDown();
        unsetenv("PALISOR_CLUSTER_TIME_SCALE");
    }

    // A node agent with its own token, running on its own threads.
    ClusterLower& StartAgent(const std::string& sid, bool run = true, const std::string& pin = {}) {
        auto token = IssueNodeToken();
        EXPECT_TRUE(token.ok());
        auto agent = std::make_unique<ClusterLower>();
        agent->SetLinkForTest(sid, token.value(), url_, pin.empty() ? pin_ : pin);
        RegisterNodeHandlers(*agent);
        agent->RegisterModule(&probe_, "Probe",
                              {PL_METHOD(Probe, Echo), PL_METHOD(Probe, Refuse), PL_METHOD(Probe, Plain),
                               PL_METHOD(Probe, Slow)});
        ClusterLower& ref = *agent;
        agents_.push_back(std::move(agent));
        if (run) agent_threads_.emplace_back([&ref] { ref.Run(); });
        return ref;
    }

    // One message posted as a node would, the master's JSON reply.
    Json Post(const Json& message) {
        pub::HttpClient c;
        c.pinned_sha256 = pin_;
        const Context ctx = Context::WithTimeout(10s);
        auto r = c.Do("POST", url_, {{"Content-Type", "application/json;charset=utf-8"}}, JsonEncode(message).value(),
                      &ctx);
        EXPECT_TRUE(r.ok()) << r.err().Error();
        if (!r.ok()) return Json();
        auto body = JsonDecode(r->body);
        return body.ok() ? *body : Json();
    }
    static Json Message(const std::string& uri, const std::string& sid, const std::string& secret,
                        const std::string& evt_id = "", Json data = nullptr) {
        ClusterMessage m;
        m.Status = true;
        m.Uri = uri;
        m.Sid = sid;
        m.Secret = secret;
        m.EvtId = evt_id;
        m.Data = std::move(data);
        return ToJson(m);
    }

    Json NodeRow(const std::string& sid) {
        auto rows = conn_->Query("SELECT status, type, is_online, remark, detail, last_heartbeat_time FROM `" +
                                     conn_->Prefix() + "cluster_nodes` WHERE sid = ?",
                                 {Json(sid)});
        // No row: an object whose heartbeat time is 0, so waiting for a beat just waits.
        return rows.ok() && !rows->empty() ? (*rows)[0] : Json{{"last_heartbeat_time", 0}, {"missing", true}};
    }

    // Waits until the condition holds (up to 20 s).
    static bool Eventually(const std::function<bool()>& cond) {
        for (int i = 0; i < 400; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return cond();
    }

    pl::testing::TempHome home_;
    pl::testing::TestCert cert_{pl::testing::TestKey::kEcP256};
    std::string cert_file_, pin_, url_;
    std::shared_ptr<EventBus> bus_;
    std::unique_ptr<core::Server> server_;
    std::thread runner_;
    Probe probe_;
    std::vector<std::unique_ptr<ClusterLower>> agents_;
    std::vector<std::thread> agent_threads_;
};

TEST_F(ClusterLink, EndpointChecksEveryMessage) {
    const std::string token = IssueNodeToken().value();
    ASSERT_EQ(Post(Message("Receive", kSidA, token))["res"], "ok");  // binds the token to a
    struct Case {
        const char* what;
        Json message;
        const char* res;
    } cases[] = {
        {"secret of 31 bytes", Message("Heartbeat", kSidA, token.substr(1)), "无效的消息"},
        {"sid of 31 bytes", Message("Heartbeat", kSidA.substr(1), token), "无效的消息"},
        {"empty uri", Message("", kSidA, token), "无效的消息"},
        {"unknown secret", Message("Heartbeat", kSidA, std::string(32, 'x')), "Invalid Secret"},
        {"the master's identity is no secret", Message("Heartbeat", kSidA, authorization::SID()), "Invalid Secret"},
        {"token bound to another sid", Message("Heartbeat", kSidB, token), "Invalid Secret"},
        {"uri in lower case", Message("heartbeat", kSidA, token), "Invalid URI heartbeat"},
        {"receive without id", Message("Receive", kSidA, token), "ok"},
        {"receive nobody waits for", Message("Receive", kSidA, token, "12345"), "fail 12345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json reply = Post(c.message);
        EXPECT_EQ(reply["res"], c.res);
        EXPECT_EQ(reply["code"], std::string(c.res).rfind("ok", 0) == 0 || std::string(c.res).rfind("fail", 0) == 0 ? 0 : -1);
    }
}

// An install command that is never run does not stay a way in: its token expires after the
// setting's time unless a node used it by then.
TEST_F(ClusterLink, UnusedInstallTokensExpire) {
    // Tokens are aged by moving their making time back.
    auto age = [&](int64_t seconds, const char* which) {
        ASSERT_TRUE(conn_->Exec(std::string("UPDATE cluster_link_tokens SET create_time = create_time - ") +
                                std::to_string(seconds) + " WHERE " + which)
                        .ok());
    };
    const std::string used = IssueNodeToken().value(), idle = IssueNodeToken().value();
    ASSERT_EQ(Post(Message("Receive", kSidA, used))["res"], "ok");
    age(24 * 3600 + 1, "1");
    const std::string fresh = IssueNodeToken().value();
    EXPECT_EQ(Post(Message("Receive", kSidB, idle))["res"], "Invalid Secret");
    EXPECT_EQ(Post(Message("Receive", kSidA, used))["res"], "ok");  // bound: no expiry
    EXPECT_EQ(Post(Message("Receive", kSidB, fresh))["res"], "ok");
    auto rows = conn_->Query("SELECT sid FROM cluster_link_tokens");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 2u);  // the expired one is gone

    setenv("PALISOR_INSTALL_TOKEN_SECONDS", "60", 1);
    const std::string short_lived = IssueNodeToken().value(), in_time = IssueNodeToken().value();
    age(59, "sid = ''");
    EXPECT_EQ(Post(Message("Receive", std::string(32, 'd'), in_time))["res"], "ok");
    age(2, "sid = ''");
    EXPECT_EQ(Post(Message("Receive", std::string(32, 'c'), short_lived))["res"], "Invalid Secret");
    unsetenv("PALISOR_INSTALL_TOKEN_SECONDS");
}

TEST_F(ClusterLink, HeartbeatRegistersTheNodeWithItsFacts) {
    const std::string token = IssueNodeToken().value();
    ASSERT_FALSE(cache::Set(std::string(kInstallPrefix) + "k1", Json{{"sid", ""}, {"status", 0}}, 600));

    // Nobody answers the facts request: the heartbeat fails and leaves no heartbeat time.
    const Json lost = Post(Message("Heartbeat", kSidA, token, "", Json{{"key", "k1"}}));
    EXPECT_EQ(lost["code"], -1);
    EXPECT_EQ(lost["res"].get<std::string>().rfind("获取被控节点配置信息失败：", 0), 0u) << lost;
    Json row = NodeRow(kSidA);
    EXPECT_EQ(row["status"], 0);
    EXPECT_EQ(row["type"], 1);
    EXPECT_EQ(row["is_online"], 1);
    EXPECT_EQ(row["last_heartbeat_time"], 0);
    EXPECT_TRUE(row["detail"].is_null());

    // An agent with the same sid answers the facts; the row and the install status are filled
    // (its first beats carry the cipher file's payload with the install key).
    ClusterCipher c;
    c.secret = token;
    c.upperUrl = url_;
    c.payloads = Json{{"key", "k1"}};
    ASSERT_FALSE(c.Save());
    ClusterLower& agent = StartAgent(kSidA, false);
    agent.SetLinkForTest(kSidA, token, url_, pin_);
    agent_threads_.emplace_back([&agent] { agent.Run(); });
    ASSERT_TRUE(Eventually([&] { return NodeRow(kSidA)["last_heartbeat_time"].get<int64_t>() != 0; }));
    row = NodeRow(kSidA);
    EXPECT_FALSE(row["detail"].is_null());
    EXPECT_EQ(row["remark"], "127.0.0.1(127.0.0.1)");
    ASSERT_TRUE(Eventually([&] { return cache::Get(std::string(kInstallPrefix) + "k1", Json())["status"] == 1; }));
    EXPECT_EQ(cache::Get(std::string(kInstallPrefix) + "k1", Json())["sid"], kSidA);
    EXPECT_TRUE(bus_->LowerExists(kSidA));

}

// With a table prefix configured, the node's facts reach its row in the prefixed table.
class PrefixedClusterLink : public ClusterLink {
protected:
    PrefixedClusterLink() { prefix_ = "px_"; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ClusterLink::SetUp());
        ASSERT_NO_FATAL_FAILURE(pl::testing::PrefixAllTables(*conn_));
    }
};

TEST_F(PrefixedClusterLink, HeartbeatStoresTheFactsInThePrefixedTable) {
    StartAgent(kSidA);
    ASSERT_TRUE(Eventually([&] { return NodeRow(kSidA)["last_heartbeat_time"].get<int64_t>() != 0; }));
    const Json row = NodeRow(kSidA);
    EXPECT_FALSE(row["detail"].is_null());
    EXPECT_EQ(row["remark"], "127.0.0.1(127.0.0.1)");
}

// A burst of events runs side by side, but never on more tasks than the agent's limit.
TEST_F(ClusterLink, EventsRunOnABoundedNumberOfTasks) {
    StartAgent(kSidA);
    ASSERT_TRUE(Eventually([&] { return bus_->LowerExists(kSidA); }));
    constexpr int kEvents = kEventTaskLimit + 12;
    std::atomic<int> answered{0};
    std::vector<std::thread> pushers;
    for (int i = 0; i < kEvents; ++i)
        pushers.emplace_back([&] {
            Err e = bus_->PushEvent(kSidA, "Probe/Slow", nullptr,
                                    [&](const ClusterMessage& m) -> Err {
                                        if (m.Status) ++answered;
                                        return {};
                                    },
                                    Context::WithTimeout(30s));
            EXPECT_FALSE(e) << e.Error();
        });
    for (auto& t : pushers) t.join();
    EXPECT_EQ(answered.load(), kEvents);
    EXPECT_LE(probe_.most.load(), kEventTaskLimit);
    EXPECT_GE(probe_.most.load(), 2);
}

TEST_F(ClusterLink, PushedEventsRunOnTheNodeAndAnswer) {
    StartAgent(kSidA);
    ASSERT_TRUE(Eventually([&] { return bus_->LowerExists(kSidA); }));

    Json got;
    Err e = bus_->PushEvent(kSidA, "Probe/Echo", Json{{"text", "  padded  "}, {"n", 7}},
                            [&](const ClusterMessage& m) -> Err {
                                got = ToJson(m);
                                return {};
                            },
                            Context::WithTimeout(10s));
    ASSERT_FALSE(e) << e.Error();
    EXPECT_EQ(got["status"], true);
    EXPECT_EQ(got["sid"], kSidA);
    EXPECT_EQ(got["data"], (Json{{"n", 7}, {"text", "padded"}}));  // texts trimmed on the way

    // A handler's failure and a handler without a JSON reply come back as failed results.
    struct Case {
        const char* uri;
        const char* err_msg;
    } cases[] = {{"Probe/Refuse", "拒绝执行"},
                 {"probe/missing", "api不存在：probe/missing"},
                 {"Probe/Plain", "未知错误：事件处理结果不是期望的返回值"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        ClusterMessage m;
        ASSERT_FALSE(bus_->PushEvent(kSidA, c.uri, nullptr,
                                     [&](const ClusterMessage& in) -> Err {
                                         m = in;
                                         return {};
                                     },
                                     Context::WithTimeout(10s)));
        EXPECT_FALSE(m.Status);
        EXPECT_EQ(m.ErrMsg.rfind(c.err_msg, 0), 0u) << m.ErrMsg;
        EXPECT_TRUE(m.Data.is_null());
    }

    // An address without "/" never reaches a handler and sends nothing: the push runs out.
    Err bad = bus_->PushEvent(kSidA, "Probe", nullptr, [](const ClusterMessage&) -> Err { return {}; },
                              Context::WithTimeout(1500ms));
    EXPECT_EQ(bad.Error(), kResultTimeout);
}

TEST_F(ClusterLink, QueueHoldsSixteenAndPullTakesThemInOrder) {
    const std::string token = IssueNodeToken().value();
    ASSERT_EQ(Post(Message("Receive", kSidA, token))["res"], "ok");
    ASSERT_FALSE(cache::Set(std::string(kLowerExistsPrefix) + kSidA, Json(1), 120));

    for (int i = 0; i < 16; ++i) ASSERT_FALSE(bus_->PushEvent(kSidA, "Probe/Echo", i));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bus_->PushEvent(kSidA, "Probe/Echo", 16, {}, Context::WithTimeout(300ms)).Error(), kQueueTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // A parked push moves in when a pull makes room.
    std::thread parked([&] { EXPECT_FALSE(bus_->PushEvent(kSidA, "Probe/Echo", 17, {}, Context::WithTimeout(10s))); });
    std::this_thread::sleep_for(200ms);
    const Json first = Post(Message("Pull", kSidA, token));
    parked.join();
    ASSERT_EQ(first["code"], 0);
    ASSERT_EQ(first["res"].size(), 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(first["res"][i]["data"], i);
        EXPECT_EQ(first["res"][i]["URI"], "Probe/Echo");
        EXPECT_EQ(first["res"][i]["id"], "");  // no callback: no id, no result expected
    }
    const Json second = Post(Message("Pull", kSidA, token));
    ASSERT_EQ(second["res"].size(), 1u);
    EXPECT_EQ(second["res"][0]["data"], 17);

    // Nothing queued: the pull is held, then answered with an empty array.
    const Json empty = Post(Message("Pull", kSidA, token));
    EXPECT_EQ(empty["code"], 0);
    EXPECT_TRUE(empty["res"].is_array());
    EXPECT_TRUE(empty["res"].empty());
}

TEST_F(ClusterLink, LateResultFindsNoPush) {
    const std::string token = IssueNodeToken().value();
    ASSERT_EQ(Post(Message("Receive", kSidA, token))["res"], "ok");
    ASSERT_FALSE(cache::Set(std::string(kLowerExistsPrefix) + kSidA, Json(1), 120));

    ClusterMessage timed_out;
    Err e = bus_->PushEvent(kSidA, "Probe/Echo", 1,
                            [&](const ClusterMessage& m) -> Err {
                                timed_out = m;
                                return {};
                            },
                            Context::WithTimeout(200ms));
    EXPECT_EQ(e.Error(), kResultTimeout);
    EXPECT_FALSE(timed_out.Status);
    EXPECT_EQ(timed_out.ErrMsg, kResultTimeout);
    const Json pulled = Post(Message("Pull", kSidA, token));
    const std::string id = pulled["res"][0]["id"];
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Post(Message("Receive", kSidA, token, id, 1))["res"], "fail " + id);
}

TEST_F(ClusterLink, OneLostNodeDoesNotFailTheOthers) {
    StartAgent(kSidA);
    ASSERT_TRUE(Eventually([&] { return bus_->LowerExists(kSidA); }));

    std::vector<std::string> answered;
    auto failed = bus_->PushEvents({kSidA, kSidB}, "Probe/Echo", Json{{"x", 1}},
                                   [&](const ClusterMessage& m) -> Err {
                                       if (m.Status) answered.push_back(m.Sid);
                                       return {};
                                   },
                                   Context::WithTimeout(1500ms));
    EXPECT_EQ(answered, std::vector<std::string>{kSidA});
    ASSERT_EQ(failed.Nodes().size(), 1u);
    EXPECT_EQ(failed.Nodes()[0].sid, kSidB);
    EXPECT_EQ(failed.Of(kSidB).Error(), OfflineText("Probe/Echo", kSidB));
    EXPECT_FALSE(failed.Of(kSidA));
}

TEST_F(ClusterLink, OwnSidRunsInProcess) {
    ClusterLowerSingleton().RegisterModule(&probe_, "Probe", {PL_METHOD(Probe, Echo)});
    ClusterMessage m;
    ASSERT_FALSE(bus_->PushEvent(authorization::SID(), "Probe/Echo", Json{{"v", " kept "}},
                                 [&](const ClusterMessage& in) -> Err {
                                     m = in;
                                     return {};
                                 }));
    EXPECT_TRUE(m.Status);
    EXPECT_EQ(m.Data, (Json{{"v", " kept "}}));  // values, not the wire: nothing trimmed
    EXPECT_EQ(bus_->Queued(authorization::SID()), 0u);
    // Without a callback nothing runs.
    EXPECT_FALSE(bus_->PushEvent(authorization::SID(), "Probe/Missing", nullptr));
    ClusterMessage bad;
    Err e = bus_->PushEvent(authorization::SID(), "NoSlash", nullptr, [&](const ClusterMessage& in) -> Err {
        bad = in;
        return {};
    });
    EXPECT_EQ(e.Error(), kInvalidEventUri);
    EXPECT_EQ(bad.ErrMsg, kInvalidEventUri);
}

TEST_F(ClusterLink, AgentRefusesAnotherCertificate) {
    ClusterLower& agent = StartAgent(kSidA, false, std::string(64, '0'));
    ClusterMessage m;
    m.Status = true;
    m.Uri = "Heartbeat";
    auto r = agent.Request(m);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Error().find(pub::kPinMismatch), std::string::npos) << r.err().Error();
    EXPECT_TRUE(NodeRow(kSidA).contains("missing"));
}

// An announced pin waits beside the current one: the agent keeps talking to the master as it is,
// and takes the new pin only from a master that shows it. A pin that is none is refused.
TEST_F(ClusterLink, AgentKeepsAnAnnouncedPinUntilTheMasterShowsIt) {
    ClusterCipher c;
    c.secret = IssueNodeToken().value();
    c.upperUrl = url_;
    c.payloads = Json{{std::string(kPinPayloadKey), pin_}};
    ASSERT_FALSE(c.Save());
    ClusterLower agent;
    ASSERT_FALSE(agent.Init());
    for (const char* bad : {"", "xyz", "0123"}) EXPECT_TRUE(agent.AcceptNextPin(bad)) << bad;
    const std::string next(64, 'a');
    ASSERT_FALSE(agent.AcceptNextPin(next));
    ClusterMessage beat;  // a message the master answers at once
    beat.Status = true;
    beat.Uri = "Receive";
    ASSERT_TRUE(agent.Request(beat).ok());
    EXPECT_EQ(agent.Pins(), std::make_pair(pin_, next));
    EXPECT_EQ(parseCipher().value().NextPinnedSha256(), next);

    // A node started with an old pin and the master's current one announced moves to it.
    c.payloads = Json{{std::string(kPinPayloadKey), std::string(64, 'b')}, {std::string(kNextPinPayloadKey), pin_}};
    ASSERT_FALSE(c.Save());
    ClusterLower moved;
    ASSERT_FALSE(moved.Init());
    ASSERT_TRUE(moved.Request(beat).ok());
    EXPECT_EQ(moved.Pins(), std::make_pair(pin_, std::string()));
    const ClusterCipher saved = parseCipher().value();
    EXPECT_EQ(saved.PinnedSha256(), pin_);
    EXPECT_TRUE(saved.NextPinnedSha256().empty());
}

// Controlled nodes as real console processes (role 2), each with its own home, root, identity,
// database and token, talking to this test's master over loopback.
class ClusterProcesses : public ClusterLink {
protected:
    std::unique_ptr<pl::testing::ChildProcess> StartNode(
        const std::string& name, const std::string& sid, const std::string& token, const std::string& pin,
        std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        return nodes_.Start(name, sid, token, url_, pin, std::move(extra_env));
    }
    std::string NodeLog(const std::string& name) { return nodes_.Log(name); }
    pl::testing::NodeProcesses nodes_{home_, cert_};
};

TEST_F(ClusterProcesses, MasterAndTwoNodes) {
    auto one = StartNode("one", kSidA, IssueNodeToken().value(), pin_);
    auto two = StartNode("two", kSidB, IssueNodeToken().value(), pin_);
    const std::string stranger(32, 'c'), misled(32, 'd');
    auto forged = StartNode("forged", stranger, std::string(32, 'f'), pin_);          // no token of ours
    auto wrong_master = StartNode("misled", misled, IssueNodeToken().value(), std::string(64, '0'));

    for (const auto& sid : {kSidA, kSidB}) {
        SCOPED_TRACE(sid);
        ASSERT_TRUE(Eventually([&] { return NodeRow(sid)["last_heartbeat_time"].get<int64_t>() != 0; }))
            << one->Out() << one->Err() << NodeLog("one") << two->Out() << two->Err() << NodeLog("two");
        EXPECT_EQ(NodeRow(sid)["is_online"], 1);
        EXPECT_FALSE(NodeRow(sid)["detail"].is_null());
    }

    // A pushed event runs on both nodes and both results come back.
    std::map<std::string, Json> facts;
    auto failed = bus_->PushEvents({kSidA, kSidB}, "system/get_system_info", nullptr,
                                   [&](const ClusterMessage& m) -> Err {
                                       facts[m.Sid] = m.Data;
                                       return {};
                                   },
                                   Context::WithTimeout(10s));
    EXPECT_FALSE(failed) << failed.Joined().Error();
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_TRUE(facts[kSidA].contains("server_ip"));

    // One node stops: the other still answers, the stopped one is reported by its sid.
    kill(two->pid(), SIGKILL);
    two->Wait(5s);
    facts.clear();
    failed = bus_->PushEvents({kSidA, kSidB}, "system/get_system_info", nullptr,
                              [&](const ClusterMessage& m) -> Err {
                                  if (m.Status) facts[m.Sid] = m.Data;
                                  return {};
                              },
                              Context::WithTimeout(3s));
    EXPECT_EQ(facts.count(kSidA), 1u);
    ASSERT_EQ(failed.Nodes().size(), 1u);
    EXPECT_EQ(failed.Nodes()[0].sid, kSidB);

    // The node without a token and the node pinned to another certificate never got in.
    EXPECT_TRUE(NodeRow(stranger).contains("missing"));
    EXPECT_TRUE(NodeRow(misled).contains("missing"));
    EXPECT_TRUE(forged->Running());
    EXPECT_TRUE(wrong_master->Running());
}

// An event's result is taken only from the node it was sent to: another enrolled node that
// guesses the time-based id is refused. A removed node's token stops working at once.
TEST_F(ClusterProcesses, ResultsOnlyFromTheAddresseeAndRemovedNodesStayOut) {
    for (const char* script : {"create_table_cluster_load_balance.sql", "create_table_cluster_wait_sync_nodes.sql"})
        ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, script));
    const std::string token_b = IssueNodeToken().value(), token_a = IssueNodeToken().value();
    auto node = StartNode("two", kSidB, token_b, pin_);
    ASSERT_EQ(Post(Message("Receive", kSidA, token_a))["res"], "ok");  // A is enrolled: its token is bound
    ASSERT_TRUE(Eventually([&] { return NodeRow(kSidB)["last_heartbeat_time"].get<int64_t>() != 0; }))
        << node->Err() << NodeLog("two");

    // B stops reading: its pending pull takes at most one event, the next ones stay queued.
    kill(node->pid(), SIGSTOP);
    for (int i = 0; i < 3 && bus_->Queued(kSidB) == 0; ++i)
        ASSERT_FALSE(bus_->PushEvent(kSidB, std::string(events::kSystemGetSystemInfo), nullptr));
    const size_t queued = bus_->Queued(kSidB);
    ASSERT_GE(queued, 1u);
    ClusterMessage got;
    Err pushed;
    const int64_t from_ms = clock::UnixMilli();
    std::thread asker([&] {
        pushed = bus_->PushEvent(kSidB, std::string(events::kSystemGetSystemInfo), nullptr,
                                 [&](const ClusterMessage& m) -> Err {
                                     got = m;
                                     return {};
                                 },
                                 Context::WithTimeout(30s));
    });
    ASSERT_TRUE(Eventually([&] { return bus_->Queued(kSidB) == queued + 1; }));
    const int64_t to_ms = clock::UnixMilli();
    // A answers every id the clock allows, with invented facts.
    const Json invented{{"server_ip", "6.6.6.6"}, {"local_ip", "6.6.6.6"}};
    int taken = 0;
    for (int64_t ms = from_ms; ms <= to_ms; ++ms)
        for (int64_t seq = 1; seq <= 3; ++seq) {
            const std::string id = std::to_string(((ms - kEventIdEpochMs) << kEventIdSequenceBits) | seq);
            const Json reply = Post(Message("Receive", kSidA, token_a, id, invented));
            if (reply["res"] == "ok " + id) ++taken;
        }
    EXPECT_EQ(taken, 0);
    kill(node->pid(), SIGCONT);
    asker.join();
    EXPECT_FALSE(pushed) << pushed.Error();
    EXPECT_EQ(got.Sid, kSidB);
    EXPECT_TRUE(got.Status) << got.ErrMsg;
    EXPECT_NE(got.Data.value("server_ip", Json()), "6.6.6.6");

    // Removing B revokes its token at once: neither its messages nor its heartbeats bring it back.
    modules::RegisterClusterLowerRoutes();
    auto removed = core::CallModuleActionSimulateAssertJson("ClusterLower", "remove", Json{{"sid", {kSidB}}});
    ASSERT_TRUE(removed.ok());
    ASSERT_EQ((*removed)->Res(), "操作成功");
    EXPECT_EQ(Post(Message("Heartbeat", kSidB, token_b))["res"], "Invalid Secret");
    EXPECT_FALSE(bus_->LowerExists(kSidB));
    std::this_thread::sleep_for(Timing().heartbeat_period * 3 / 2);
    EXPECT_TRUE(NodeRow(kSidB).contains("missing")) << NodeLog("two");
    EXPECT_FALSE(bus_->LowerExists(kSidB));
}

// The master changes its certificate: the online node learns the new pin over the link it
// trusts and keeps working after the restart; an enrolled node that could not be told is named.
TEST_F(ClusterProcesses, CertificateChangeCarriesThePinToTheNodes) {
    pl::testing::WriteText(home_.Home("data/.cluster-state"), "1");
    ASSERT_EQ(ClusterState(), 1);
    ASSERT_TRUE(conn_->Exec("INSERT INTO cluster_nodes (sid, remark, status) VALUES (?, 'away', 1)", false,
                            db::Args{Json(kSidB)})
                    .ok());
    auto node = StartNode("one", kSidA, IssueNodeToken().value(), pin_);
    ASSERT_TRUE(Eventually([&] { return NodeRow(kSidA)["last_heartbeat_time"].get<int64_t>() != 0; }))
        << node->Err() << NodeLog("one");
    auto process = pl::testing::RecordingProcess::Install();
    pl::testing::Installer::Sqlite();  // the change is written to the operation log
    ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
    modules::RegisterConfig();

    pl::testing::TestCert next{pl::testing::TestKey::kEcP256};
    auto req = core::NewRequestWithJson(Json{{"certContent", next.CertPem()}, {"keyContent", next.Pkcs8Pem()}});
    ASSERT_TRUE(req.ok());
    req->auth = std::make_shared<const jwt::RequestAuth>(jwt::RequestAuth{"", jwt::BuildToken("1")});
    auto out = core::ModuleRegistry().Call("Config", "set_cert", std::any(&req.value()));
    ASSERT_TRUE(out.ok()) << out.err().Error();
    core::ResponsePtr reply = std::any_cast<core::ResponsePtr>(*out);
    if (auto async = std::dynamic_pointer_cast<core::AsyncResponse>(reply)) reply = async->Reply().Wait();
    auto json = std::dynamic_pointer_cast<core::JsonResponse>(reply);
    ASSERT_TRUE(json);
    ASSERT_EQ(json->Code, 0) << json->Res();
    const std::string text = json->Res().get<std::string>();
    EXPECT_EQ(text.rfind("证书设置成功；", 0), 0u) << text;
    EXPECT_NE(text.find("away(" + kSidB + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find(kSidA), std::string::npos) << text;
    EXPECT_EQ(process->WaitCalls(1), std::vector<std::string>{"restart"});

    // The restart: the same port, the new pair.
    const int port = server_->Port();
    server_->Shutdown();
    runner_.join();
    server_.reset();
    server_ = std::make_unique<core::Server>();
    server_->Addr = "127.0.0.1:" + std::to_string(port);
    server_->CertificatePemFile = cert_file_;
    server_->PrivateKeyPemFile = home_.Home("ssl/privateKey.pem");
    const Err listening = server_->Listen();
    ASSERT_FALSE(listening) << listening.Error();
    runner_ = std::thread([this] { (void)server_->Run(); });
    const int64_t switched = clock::Unix();
    ASSERT_TRUE(Eventually([&] { return NodeRow(kSidA)["last_heartbeat_time"].get<int64_t>() > switched; }))
        << NodeLog("one");
    ClusterMessage facts;
    EXPECT_FALSE(bus_->PushEvent(kSidA, std::string(events::kSystemGetSystemInfo), nullptr,
                                 [&](const ClusterMessage& m) -> Err {
                                     facts = m;
                                     return {};
                                 },
                                 Context::WithTimeout(10s)));
    EXPECT_TRUE(facts.Status) << facts.ErrMsg;
    auto blob = common::ReadFile(home_.Home("nodes/one/home/.cluster_lower_cipher"));
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(parseCipherText(*blob).value().PinnedSha256(), pub::CertificateFileSha256(cert_file_).value());
}

// The rule-set push and the hit sums with real nodes: each node keeps its own counters, the
// master adds them up; a node started with an install blob completes its install progress.
TEST_F(ClusterProcesses, RuleSetPushAndHitSumsWithTwoNodes) {
    ASSERT_FALSE(providers::mysqlProvider::executeScript(*conn_, "create_cluster_rule_hit.sql"));
    const std::string rule = "/www/palisor/nginx/conf.d/waf/rule/ip_black.json";
    auto entry = [](const char* ip, int count, const char* index) {
        return Json::array({ip, ip, "", 0, 1, count, "ip", index});
    };
    for (auto [name, count] : {std::pair{"one", 5}, {"two", 7}}) {
        const std::string file = home_.Home(std::string("nodes/") + name + "/root") + rule;
        ASSERT_FALSE(common::MkdirAll(file.substr(0, file.rfind('/'))));
        ASSERT_FALSE(common::WriteFileAtomic(file, JsonDump(Json::array({entry("1.1.1.1", count, "i1")}))));
    }
    ASSERT_FALSE(cache::Set(std::string(kInstallPrefix) + "one", ToJson(types::ClusterLowerInstallStatus{}), 600));
    auto one = StartNode("one", kSidA, IssueNodeToken().value(), pin_);
    auto two = StartNode("two", kSidB, IssueNodeToken().value(), pin_);
    for (const auto& sid : {kSidA, kSidB})
        ASSERT_TRUE(Eventually([&] { return NodeRow(sid)["last_heartbeat_time"].get<int64_t>() != 0; }))
            << one->Err() << two->Err();
    EXPECT_TRUE(Eventually([] { return cache::Get(std::string(kInstallPrefix) + "one").value()["status"] == 1; }));
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET status = 1").ok());

    // An address denied on the master reaches both nodes with their own hit counts kept.
    const std::string master_file = home_.Root(rule);
    ASSERT_FALSE(common::MkdirAll(master_file.substr(0, master_file.rfind('/'))));
    ASSERT_FALSE(common::WriteFileAtomic(master_file, JsonDump(Json::array({entry("1.1.1.1", 99, "i1"),
                                                                                 entry("2.2.2.2", 99, "i2")}))));
    // A URI deny list the nodes never had: they take it as pushed.
    const std::string uri_rule = "/www/palisor/nginx/conf.d/waf/rule/url_black.json";
    ASSERT_FALSE(common::WriteFileAtomic(home_.Root(uri_rule), R"([{"url":"/x","index":"u1","count":4}])"));
    ASSERT_EQ(ToolsSingleton().GetSidListWithoutItself().size(), 2u);
    std::vector<std::string> refused;
    ASSERT_FALSE(ToolsSingleton().SyncAllBySidList(ToolsSingleton().GetSidListWithoutItself(), &refused));
    EXPECT_TRUE(refused.empty()) << NodeLog("one");
    for (auto [name, count] : {std::pair{"one", 5}, {"two", 7}}) {
        SCOPED_TRACE(name);
        auto text = common::ReadFile(home_.Home(std::string("nodes/") + name + "/root") + rule);
        ASSERT_TRUE(text.ok());
        const Json list = JsonDecode(*text).value();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0][5], count);
        EXPECT_EQ(list[1][7], "i2");
        EXPECT_EQ(list[1][5], 0);
        auto uri = common::ReadFile(home_.Home(std::string("nodes/") + name + "/root") + uri_rule);
        ASSERT_TRUE(uri.ok()) << uri.err().Error();
        EXPECT_EQ(JsonDecode(*uri).value(), JsonDecode(R"([{"url":"/x","index":"u1","count":0}])").value());
    }

    // The hit counters of both nodes summed on the master.
    ASSERT_FALSE(ToolsSingleton().SyncAllRuleHit());
    EXPECT_EQ(*conn_->Query("SELECT type, rule_id, hit FROM cluster_rule_hit ORDER BY rule_id"),
              JsonDecode(R"([{"type":4,"rule_id":"i1","hit":12},{"type":4,"rule_id":"i2","hit":0},
                             {"type":6,"rule_id":"u1","hit":0}])").value());

    // Node two goes down and the master notices: its last hits stay in the sum, node one's new
    // ones join them.
    kill(two->pid(), SIGKILL);
    two->Wait(5s);
    ASSERT_TRUE(Eventually([&] { return !bus_->LowerExists(kSidB); }));
    const std::string one_file = home_.Home("nodes/one/root") + rule;
    ASSERT_FALSE(common::WriteFileAtomic(one_file, JsonDump(Json::array({entry("1.1.1.1", 6, "i1"), entry("2.2.2.2", 1, "i2")}))));
    ASSERT_FALSE(ToolsSingleton().SyncAllRuleHit());
    EXPECT_EQ(*conn_->Query("SELECT rule_id, hit FROM cluster_rule_hit WHERE type = 4 ORDER BY rule_id"),
              JsonDecode(R"([{"rule_id":"i1","hit":13},{"rule_id":"i2","hit":1}])").value());
}

// The node handlers on a real node: site files put in place and judged by nginx, statistics of a
// window, an address released from the master, and a forward checked before its action runs.
TEST_F(ClusterProcesses, NodeHandlersServeTheMaster) {
    // This process is the master (its role is read on first use).
    pl::testing::WriteText(home_.Home("data/.cluster-state"), "1");
    ASSERT_EQ(ClusterState(), 1);
    const std::string root = home_.Home("nodes/one/root");
    standins::EngineStandin::Options eo;
    eo.socket_path = root + "/www/palisor/nginx/conf.d/ip_filter.sock";
    ASSERT_FALSE(common::MkdirAll(root + "/www/palisor/nginx/conf.d/waf/config"));
    ASSERT_FALSE(common::WriteFileAtomic(root + "/www/palisor/nginx/conf.d/waf/config/config.json", R"({"route_token":"tok"})"));
    ASSERT_FALSE(common::WriteFileAtomic(root + "/www/palisor/nginx/conf.d/waf/config/site.json", "{}"));
    standins::EngineStandin engine(eo);
    engine.SetReply("/get_plwaf_drop_ip", {200, R"(["7.7.7.7"])"});
    auto node = StartNode("one", kSidA, IssueNodeToken().value(), pin_,
                          {{"PALISOR_ENGINE_URL", engine.Url()},
                           {"PALISOR_DOCKER", standins::DockerStandinPath()},
                           {"PALISOR_DOCKER_STATE", home_.Home("nodes/one/docker")}});
    auto node_db = pl::testing::OpenMySql(*pl::testing::GetMySqlEnv(), nodes_.LastDatabase());
    ASSERT_TRUE(node_db);
    ASSERT_FALSE(statseed::CreateTables(*node_db));
    ASSERT_TRUE(Eventually([&] { return NodeRow(kSidA)["last_heartbeat_time"].get<int64_t>() != 0; }))
        << node->Out() << node->Err();

    auto push = [&](const std::string& uri, const Json& data) {
        ClusterMessage got;
        Err e = bus_->PushEvent(kSidA, uri, data,
                                [&](const ClusterMessage& m) -> Err {
                                    got = m;
                                    return {};
                                },
                                Context::WithTimeout(20s));
        EXPECT_FALSE(e) << uri << ": " << e.Error();
        return got;
    };

    // A site the master rendered: in place on the node with its certificate, nginx -t passed.
    pl::testing::TestCert site_cert{pl::testing::TestKey::kEcP256};
    const std::string vhost =
        "server {\n\tlisten 8443 ssl;\n\tserver_name one.example.test;\n\tssl_certificate "
        "/etc/nginx/cert/site1/fullchain.pem;\n\tssl_certificate_key /etc/nginx/cert/site1/privkey.pem;\n\tinclude "
        "/etc/nginx/user/site1.conf;\n}\n";
    Json site{{"site_id", "site1"}, {"types", "modify"}, {"domains", Json::array({"one.example.test"})},
              {"user_include", "add_header X-Node one;"}, {"master_conf", vhost},
              {"full_chain", site_cert.CertPem()}, {"private_key", site_cert.Pkcs8Pem()},
              {"site_id_content", R"({"site1":"site1"})"}};
    ClusterMessage m = push("SiteSync/SyncSiteContent", site);
    EXPECT_TRUE(m.Status) << m.ErrMsg;
    const std::string confd = root + "/www/palisor/nginx/conf.d/";
    EXPECT_EQ(common::ReadFile(confd + "vhost/site1.conf").value(), vhost);
    EXPECT_EQ(common::ReadFile(confd + "user/site1.conf").value(), "add_header X-Node one;");
    EXPECT_EQ(pl::testing::FileMode(confd + "cert/site1/privkey.pem"), 0600u);
    EXPECT_EQ(pl::testing::FileMode(confd + "cert/site1"), 0700u);
    // One the node's nginx refuses leaves the previous files.
    site["master_conf"] = vhost.substr(0, vhost.size() - 2) + "\tunknown_directive;\n}\n";
    site["user_include"] = "add_header X-Node two;";
    m = push("SiteSync/SyncSiteContent", site);
    EXPECT_FALSE(m.Status);
    EXPECT_NE(m.ErrMsg.find("unknown_directive"), std::string::npos) << m.ErrMsg;
    EXPECT_EQ(common::ReadFile(confd + "vhost/site1.conf").value(), vhost);
    EXPECT_EQ(common::ReadFile(confd + "user/site1.conf").value(), "add_header X-Node one;");

    // Statistics of a window: the six parts, a minute without traffic filled in.
    const int64_t now = clock::Unix();
    m = push("Overview/GetAllData", Json{{"start", now - 60}, {"end", now}});
    ASSERT_TRUE(m.Status) << m.ErrMsg;
    for (const char* k : {"map", "request", "slow", "intercept", "block", "total"}) EXPECT_TRUE(m.Data.contains(k)) << k;
    ASSERT_FALSE(m.Data["request"].empty());
    EXPECT_EQ(m.Data["request"][0]["id"], 0);

    // The master releases an address: the node lifts it in its engine and in its own rows.
    ASSERT_TRUE(statseed::Insert(*node_db, statseed::Block{.time = now, .ip = "7.7.7.7"}).ok());
    ASSERT_TRUE(conn_->Exec("UPDATE cluster_nodes SET status = 1 WHERE sid = ?", false, db::Args{Json(kSidA)}).ok());
    modules::RegisterReport();
    auto reply = core::CallModuleActionSimulate("Report", "UnsetIp", Json{{"id", 99}, {"ip", "7.7.7.7"}});
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(engine.Actions("http", "/remove_plwaf_drop_ip").size(), 1u);
    EXPECT_EQ(engine.Actions("http", "/remove_plwaf_drop_ip")[0].token, "tok");
    EXPECT_EQ(engine.Actions("socket", "113!7.7.7.7").size(), 1u);
    auto rows = node_db->Query("SELECT block_status FROM blocking_ip WHERE ip = '7.7.7.7'");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ((*rows)[0]["block_status"], 0);

    // A forward checks the kinds before the node's console action runs.
    m = push("Limit/SetIp", Json{{"start", "10.0.0.1"}, {"types", "1"}, {"ip_type", 0}});
    EXPECT_FALSE(m.Status);
    EXPECT_EQ(m.ErrMsg, "'types' expected type 'int', got unconvertible type 'string'");
    m = push("Limit/set_ip", Json{{"start", "10.0.0.1"}, {"types", 1}, {"ip_type", 0}, {"notes", "from the master"}});
    EXPECT_TRUE(m.Status) << m.ErrMsg;
    EXPECT_NE((pl::testing::ReadText(confd + "waf/rule/ip_black.json") + pl::testing::ReadText(confd + "waf/rule/ip_white.json"))
                  .find("167772161"),
              std::string::npos);  // 10.0.0.1 in the list's number form
}

}  // namespace
}  // namespace pl::cluster_core
