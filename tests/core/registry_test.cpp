/*
 * Pins how a registry maps C++ methods to string keys and calls them with type-erased arguments. A
 * fixture registers one small class; the tests call it by module and action name, then look at the
 * returned any, the error text and the side effects left on the instance. Hooks added for an
 * action record when they run. The last test goes through the process-wide registry instead of the
 * fixture's own.
 */
#include "core/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/json.h"
#include "core/http_types.h"
#include "core/response.h"

namespace pl::core {
namespace {

// The methods differ in signature so that each kind of return is covered: a reply, a plain value,
// void, a Result, and an exception. Parameters cover a request, ints, a bool, an any and a const
// string reference.
struct Config {
    int calls = 0;
    ResponsePtr GetConfig(Request& r) {
        ++calls;
        return Success(r.method);
    }
    ResponsePtr SetPort(Request&) { return Fail("端口错误"); }
    // The lower-case first letter keeps this one out of the registry's keys, although it is
    // registered with the others.
    ResponsePtr helper(Request&) { return Success(); }
    ResponsePtr Explode(Request&) { throw std::runtime_error("boom"); }
    int Add(int a, int b) const { return a + b; }
    void Touch() { ++calls; }
    Result<std::string> Maybe(bool ok) {
        if (ok) return std::string("yes");
        return Err("not this time");
    }
    std::string Describe(std::any v) { return v.type() == typeid(int) ? "int" : "other"; }
    size_t Length(const std::string& s) { return s.size(); }
};

// The registry is given the address of cfg. Members are destroyed in reverse order, so with cfg
// declared first it outlives reg.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        reg.RegisterMethods(&cfg, "Config",
                            {PL_METHOD(Config, GetConfig), PL_METHOD(Config, SetPort), PL_METHOD(Config, helper),
                             PL_METHOD(Config, Explode), PL_METHOD(Config, Add), PL_METHOD(Config, Touch),
                             PL_METHOD(Config, Maybe), PL_METHOD(Config, Describe), PL_METHOD(Config, Length)});
    }
    Config cfg;
    Registry reg;
    Request req;
};

TEST_F(RegistryTest, ExportedMethodsOnlyUnderSnakeCaseKeys) {
    // Nine methods were registered and eight keys come back, in sorted order; helper is the one
    // left out.
    EXPECT_EQ(reg.Keys(), (std::vector<std::string>{"config/add", "config/describe", "config/explode",
                                                    "config/get_config", "config/length", "config/maybe",
                                                    "config/set_port", "config/touch"}));
    const Method* m = reg.Find("config/add");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->argsNum, 2u);
}

TEST_F(RegistryTest, CamelAndSnakeSpellingsReachTheSameMethod) {
    req.method = "PATCH";
    for (auto [module, action] : {std::pair{"config", "getConfig"}, std::pair{"Config", "GetConfig"},
                                  std::pair{"config", "get_config"}}) {
        auto out = reg.Call(module, action, std::any(&req));
        ASSERT_TRUE(out.ok()) << module << "/" << action << ": " << out.err().Error();
        auto reply = std::dynamic_pointer_cast<JsonResponse>(std::any_cast<ResponsePtr>(out.value()));
        ASSERT_TRUE(reply);
        // GetConfig answers with the method of the request it got, so "PATCH" proves that this
        // very request arrived.
        EXPECT_EQ(reply->Res(), "PATCH");
    }
    EXPECT_EQ(cfg.calls, 3);
    // A different word break is another key.
    auto miss = reg.Call("ConFig", "GetConfig", std::any(&req));
    ASSERT_FALSE(miss.ok());
    // The message shows the converted key: the capital F inside ConFig starts a new word and gives
    // con_fig.
    EXPECT_EQ(miss.err().Error(), "api不存在：con_fig/get_config");
}

TEST_F(RegistryTest, ArgumentCountAndTypeErrors) {
    // The count is checked before the types, and types must match exactly: a long is not turned
    // into an int. Positions in the messages count from 0, and an empty any is shown as nil.
    struct Case {
        const char* action;
        Args args;
        std::string error;
    } cases[] = {
        {"GetConfig", {std::any(&req), std::any(&req)}, "参数数量错误：当前方法需要1个参数，实际传入2个参数"},
        {"GetConfig", {}, "参数数量错误：当前方法需要1个参数，实际传入0个参数"},
        {"GetConfig", {std::any(5)}, "参数类型错误：参数[0]的类型应该为pl::core::Request*，实际类型为int"},
        {"Add", {std::any(1), std::any(2L)}, "参数类型错误：参数[1]的类型应该为int，实际类型为long"},
        {"Add", {std::any(1), std::any()}, "参数类型错误：参数[1]的类型应该为int，实际类型为nil"},
        {"Length", {std::any(std::string("x")), std::any(1)},
         "参数数量错误：当前方法需要1个参数，实际传入2个参数"},
    };
    for (auto& c : cases) {
        auto out = reg.Call("config", c.action, c.args);
        ASSERT_FALSE(out.ok()) << c.action;
        EXPECT_EQ(out.err().Error(), c.error);
    }
    // A null request pointer is no request.
    Request* none = nullptr;
    auto out = reg.Call("config", "get_config", std::any(none));
    ASSERT_FALSE(out.ok());
    // Both halves name the same type because the any does hold a Request*; it is the null value
    // that is refused.
    EXPECT_EQ(out.err().Error(), "参数类型错误：参数[0]的类型应该为pl::core::Request*，实际类型为pl::core::Request*");
}

TEST_F(RegistryTest, ResultShapes) {
    auto sum = reg.Call("config", "add", Args{std::any(2), std::any(40)});
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(std::any_cast<int>(sum.value()), 42);

    auto none = reg.Call("config", "touch");
    ASSERT_TRUE(none.ok());
    // A void method gives a successful result holding an empty any.
    EXPECT_FALSE(none.value().has_value());

    // A returned Result is unwrapped: its value lands in the any, and its error becomes the error
    // of the call.
    auto yes = reg.Call("config", "maybe", std::any(true));
    ASSERT_TRUE(yes.ok());
    EXPECT_EQ(std::any_cast<std::string>(yes.value()), "yes");
    auto no = reg.Call("config", "maybe", std::any(false));
    ASSERT_FALSE(no.ok());
    EXPECT_EQ(no.err().Error(), "not this time");

    // Describe sees int, so an any parameter gets the argument itself and not an any wrapped in
    // another.
    auto any_param = reg.Call("config", "describe", std::any(7));
    ASSERT_TRUE(any_param.ok());
    EXPECT_EQ(std::any_cast<std::string>(any_param.value()), "int");

    std::string text = "hello";
    // A const string reference accepts either a string held by value or a pointer to one.
    for (std::any arg : {std::any(text), std::any(&text)}) {
        auto len = reg.Call("config", "length", arg);
        ASSERT_TRUE(len.ok()) << len.err().Error();
        EXPECT_EQ(std::any_cast<size_t>(len.value()), 5u);
    }
}

TEST_F(RegistryTest, AfterHooksRunAfterEveryCallButNotForUnknownActions) {
    std::vector<std::string> seen;
    // Both spellings lead to the same key, so the two hooks add up and run in the order they were
    // added.
    reg.After("Config", "SetPort", [&] { seen.push_back("first"); });
    reg.After("config", "set_port", [&] { seen.push_back("second"); });
    reg.After("Config", "Explode", [&] { seen.push_back("explode"); });
    reg.After("Config", "Missing", [&] { seen.push_back("missing"); });

    auto failed_reply = reg.Call("config", "set_port", std::any(&req));  // answers with Fail
    // A Fail reply is still a reply: the call itself succeeded.
    ASSERT_TRUE(failed_reply.ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

    auto bad_args = reg.Call("config", "set_port", Args{});
    EXPECT_FALSE(bad_args.ok());
    // Wrong arguments still run both hooks, which takes the list from 2 entries to 4.
    EXPECT_EQ(seen.size(), 4u);

    // The hook runs even though the method throws, and the exception still reaches the caller.
    EXPECT_THROW(reg.Call("config", "explode", std::any(&req)), std::runtime_error);
    EXPECT_EQ(seen.back(), "explode");

    auto unknown = reg.Call("config", "missing", std::any(&req));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.err().Error(), "api不存在：config/missing");
    // Still the 5 entries from before: the hook added for "Missing" did not run, as no such method
    // exists.
    EXPECT_EQ(seen.size(), 5u);
}

TEST(ModuleRegistry, ProcessWideShorthands) {
    // The process-wide registry outlives this test, so an instance registered by address has to be
    // static.
    static Config instance;
    RegisterModule(&instance, "Config", {PL_METHOD(Config, Add)});
    int hooks = 0;
    AfterModuleActionCall("Config", "Add", [&] { ++hooks; });
    auto out = CallModuleAction("config", "add", Args{std::any(1), std::any(1)});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(std::any_cast<int>(out.value()), 2);
    EXPECT_EQ(hooks, 1);

    // An instance can also be handed over as a shared pointer; the copy kept here shows the call's
    // effect on the same object.
    auto shared = std::make_shared<Config>();
    ModuleRegistry().RegisterMethods(shared, "Shared", {PL_METHOD(Config, Touch)});
    ASSERT_TRUE(CallModuleAction("shared", "touch").ok());
    EXPECT_EQ(shared->calls, 1);
}

}  // namespace
}  // namespace pl::core
