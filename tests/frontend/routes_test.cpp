// Every API call the built front end makes names a route the server registers, so renaming or
// dropping a route the panel uses fails here rather than in an administrator's browser.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "core/common/common.h"
#include "core/embed.h"
#include "core/registry.h"
#include "modules/cluster_lower.h"
#include "modules/register_all.h"
#include "support/temp_home.h"

namespace pl::testing {
namespace {

// The "/api/<module>/<action>" texts of the embedded scripts, as module/action.
std::set<std::string> ApiCallsOfTheBundle() {
    static const re2::RE2 kCall(R"(["'`]/api/([A-Za-z0-9_]+)/([A-Za-z0-9_]+)["'`])");
    std::set<std::string> calls;
    for (std::string_view name : embed::List("static/")) {
        if (name.size() < 3 || name.substr(name.size() - 3) != ".js") continue;
        auto file = embed::Find(name);
        re2::StringPiece rest(file->data.data(), file->data.size());
        std::string module, action;
        while (re2::RE2::FindAndConsume(&rest, kCall, &module, &action)) calls.insert(module + "/" + action);
    }
    return calls;
}

TEST(FrontEndRoutes, EveryApiCallOfThePanelIsARegisteredRoute) {
    TempHome home;
    modules::RegisterAll();
    // The node routes a master alone registers; this test's console is standalone.
    modules::RegisterClusterLowerRoutes();
    const auto keys = core::ModuleRegistry().Keys();
    const std::set<std::string> registered(keys.begin(), keys.end());

    const auto calls = ApiCallsOfTheBundle();
    // The scan itself works: the login's calls are among what it found.
    ASSERT_TRUE(calls.count("user/login") && calls.count("user/get_validate_code")) << calls.size();
    for (const auto& call : calls)
        EXPECT_TRUE(registered.count(common::SnakeCase(call))) << "the front end calls /api/" << call
                                                                << ", which no module registers";
}

}  // namespace
}  // namespace pl::testing
