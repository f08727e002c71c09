// The node agent's registry: the forward table against the console's own registry, the event
// catalogue against the agent's keys, and the generic checks of a forward.
#include "public/cluster_core/modules/node_handlers.h"

#include <gtest/gtest.h>

#include <set>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/register_all.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/event_catalogue.h"
#include "public/cluster_core/modules/forwards.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

TEST(NodeForwards, EveryRowNamesAConsoleActionAndReadableShapes) {
    pl::testing::TempHome home;
    modules::RegisterAll();
    std::set<std::string> seen;
    for (const ForwardSpec& f : ForwardTable()) {
        const std::string key = common::SnakeCase(std::string(f.type) + "/" + std::string(f.method));
        SCOPED_TRACE(key);
        EXPECT_TRUE(seen.insert(key).second) << "listed twice";
        EXPECT_NE(core::ModuleRegistry().Find(key), nullptr) << "no console action of that name";
        EXPECT_FALSE(CheckShape(f.params, nullptr, true)) << f.params;
        EXPECT_FALSE(CheckShape(f.result, nullptr)) << f.result;
    }
}

TEST(NodeForwards, CatalogueUrisFindTheirHandlers) {
    ClusterLower agent;
    RegisterNodeHandlers(agent);
    const auto keys = agent.Keys();
    const std::set<std::string> registered(keys.begin(), keys.end());
    for (const ForwardSpec& f : ForwardTable())
        EXPECT_EQ(registered.count(common::SnakeCase(std::string(f.type) + "/" + std::string(f.method))), 1u)
            << f.type << "/" << f.method;
    for (const CatalogueEvent& e : EventCatalogue()) {
        const std::string key = common::SnakeCase(e.uri);
        SCOPED_TRACE(key);
        EXPECT_EQ(registered.count(key), 1u) << "no node handler";
        // A forward in the catalogue is a row of the table and the other way round.
        bool in_table = false;
        for (const ForwardSpec& f : ForwardTable())
            in_table |= common::SnakeCase(std::string(f.type) + "/" + std::string(f.method)) == key;
        EXPECT_EQ(in_table, e.forward);
    }
}

// The checks of the table's shapes, one value at a time.
TEST(NodeForwards, ShapesCheckAsTheRecordDecoderFills) {
    struct Case {
        const char* shape;
        bool fields;
        const char* value;
        const char* error;  // nullptr: passes; else a part of the message
    };
    const Case cases[] = {
        {"types:int index:text", true, R"({"types":1,"index":"a"})", nullptr},
        {"types:int index:text", true, R"({"types":"1"})", "'types' expected type 'int', got unconvertible type 'string'"},
        {"types:int index:text", true, R"({"TYPES":"1"})", "'types'"},  // keys match without regard to case
        {"types:int", true, R"({"types":1.5})", nullptr},              // a fraction fills an integer
        {"types:int", true, R"({"types":null,"other":[1]})", nullptr},  // null and unknown keys pass
        {"types:int", true, "null", nullptr},
        {"types:int", true, "[1]", "expected type 'struct'"},
        {"ids:list<int>", true, R"({"ids":[1,"2"]})", "'ids[1]'"},
        {"key:list<text>", true, R"({"key":"a"})", "expected type 'slice'"},
        {"load_info:object", true, R"({"load_info":[]})", "expected type 'map'"},
        {"node_info:list<LoadNodeInfo>", true, R"({"node_info":[{"node_port":8080}]})", "node_port"},
        {"RuleHitType", true, R"({"IP白名单":true})", nullptr},
        {"RuleHitType", true, R"({"IP白名单":"yes"})", "IP白名单"},
        {"text", false, R"("ok")", nullptr},
        {"text", false, R"({"a":1})", "expected type 'string'"},
        {"object", false, R"("参数错误")", "expected type 'map'"},
        {"object<list<text>>", false, R"({"a":["x"],"b":[1]})", "'b[0]'"},
        {"object<bool>", false, R"({"a":true})", nullptr},
        {"list<text>", false, R"(["a",null])", nullptr},
        {"bool", false, "true", nullptr},
        {"{status:bool error:text resolver:int status_code:int}", false, R"({"status":true,"status_code":"200"})",
         "status_code"},
        {"-", false, "12", nullptr},
        {"nothing", false, "1", "unknown shape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " " + c.value);
        Err e = CheckShape(c.shape, JsonDecode(c.value).value(), c.fields);
        if (!c.error) {
            EXPECT_FALSE(e) << e.Error();
        } else {
            ASSERT_TRUE(e);
            EXPECT_NE(e.Error().find(c.error), std::string::npos) << e.Error();
        }
    }
}

// A console module in the tests' own name: records what it was given, answers as told.
struct Probe {
    Json body = "unset";
    int calls = 0;
    core::ResponsePtr Text(core::Request& r) {
        ++calls;
        body = JsonDecode(r.body).value();
        if (body.is_object() && body.contains("fail")) return core::Fail("缺少参数");
        auto reply = body.is_object() && body.contains("null") ? core::Success() : core::Success("done");
        reply->Nonce = 12345;
        return reply;
    }
    core::ResponsePtr File(core::Request&) {
        ++calls;
        return std::make_shared<core::DownloadResponse>();
    }
};

TEST(NodeForwards, ForwardRunsTheActionAndRelaysItsReply) {
    static Probe probe;
    core::ModuleRegistry().RegisterMethods(&probe, "NodeProbe", {PL_METHOD(Probe, Text), PL_METHOD(Probe, File)});
    struct Case {
        ForwardSpec spec;
        const char* data;
        int64_t code;
        const char* res;    // the reply's res as JSON
        bool runs;          // whether the console action ran
        const char* body;   // what it received, as JSON
    };
    const ForwardSpec text{"NodeProbe", "Text", "types:int index:text", "text"};
    const ForwardSpec object{"NodeProbe", "Text", "types:int", "object"};
    const ForwardSpec unchecked{"NodeProbe", "Text", "-", "text"};
    const Case cases[] = {
        {text, R"({"types":1,"index":"a","extra":[1]})", 0, R"("done")", true, R"({"types":1,"index":"a","extra":[1]})"},
        // No data reaches the action as a call without parameters (a body of null is refused).
        {text, "null", 0, R"("done")", true, "{}"},
        {text, R"({"types":2.5})", 0, R"("done")", true, R"({"types":2.5})"},
        {text, R"({"types":"1"})", -1, R"("'types' expected type 'int', got unconvertible type 'string'")", false, nullptr},
        {unchecked, "[1,2]", 0, R"("done")", true, "[1,2]"},
        {unchecked, "7", 0, R"("done")", true, "7"},
        {text, R"({"fail":1})", -1, R"("缺少参数")", true, R"({"fail":1})"},
        {object, R"({"fail":1})", -1, R"("expected type 'map', got unconvertible type 'string'")", true, R"({"fail":1})"},
        {object, R"({"null":1})", 0, "null", true, R"({"null":1})"},
        {{"NodeProbe", "File", "-", "DownloadResponse"}, "{}", -1, R"("API模块没有正确响应JSON")", true, nullptr},
        {{"NodeProbe", "Missing", "-", "text"}, "{}", -1, R"("api不存在：node_probe/missing")", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spec.method) + " " + c.data);
        probe = Probe();
        auto reply = std::dynamic_pointer_cast<core::JsonResponse>(RunForward(c.spec, JsonDecode(c.data).value()));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Code, c.code);
        const Json want = JsonDecode(c.res).value();
        if (c.code == 0 || !want.is_string() || want.get<std::string>().rfind("'", 0) == 0)
            EXPECT_EQ(reply->Res(), want);
        else
            EXPECT_NE(reply->Res().get<std::string>().find(want.get<std::string>()), std::string::npos) << reply->Res();
        EXPECT_EQ(probe.calls, c.runs ? 1 : 0);
        if (c.body) {
            EXPECT_EQ(probe.body, JsonDecode(c.body).value());
        }
        if (c.code == 0) {
            EXPECT_EQ(reply->Nonce, 12345);  // the action's own reply, not a new one
        }
    }
}

// Through the agent: either spelling of the method reaches the forward, whose answer becomes the
// event's result.
TEST(NodeForwards, EitherSpellingReachesTheForward) {
    ClusterLower agent;
    agent.SetLinkForTest(std::string(32, 'a'), "secret", "https://127.0.0.1:1/api/cluster/main", "pin");
    RegisterNodeHandlers(agent);
    for (const char* uri : {"Limit/ClearIp", "Limit/clear_ip", "limit/clear_ip"}) {
        SCOPED_TRACE(uri);
        // No console module Limit in this process: the forward's call answers the registry's text.
        auto m = agent.TriggerEvent("1", uri, Json{{"types", 1}, {"index", "x"}});
        ASSERT_TRUE(m.ok());
        EXPECT_FALSE(m->Status);
        EXPECT_EQ(m->ErrMsg, "api不存在：limit/clear_ip");
        m = agent.TriggerEvent("2", uri, Json{{"types", "1"}});
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->ErrMsg, "'types' expected type 'int', got unconvertible type 'string'");
    }
}

}  // namespace
}  // namespace pl::cluster_core
