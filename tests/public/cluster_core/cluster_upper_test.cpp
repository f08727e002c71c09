// The push interface over its recording stand-in: what is recorded, how each answer reaches
// the caller, and per-node results of multi-node pushes.
#include "public/cluster_core/cluster_upper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/authorization/server_id.h"
#include "core/common/record.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/cluster_core/recording_cluster_upper.h"
#include "support/temp_home.h"

namespace pl::cluster_core {
namespace {

using namespace std::chrono_literals;

// Whole encoded strings are compared, so a change of key names, key order or defaults fails here.
// The two shapes differ in one key: a message carries its address as "uri", an event as "URI".
TEST(ClusterMessage, WireShapes) {
    ClusterMessage m;
    m.Uri = "Receive";
    EXPECT_EQ(JsonEncode(ToJson(m)).value(),
              R"({"status":false,"uri":"Receive","sid":"","secret":"","evt_id":"","err_msg":"","data":null})");
    ClusterEvent e{"", "Synchronous/SyncAll", nullptr};
    EXPECT_EQ(JsonEncode(ToJson(e)).value(), R"({"id":"","URI":"Synchronous/SyncAll","data":null})");
}

TEST(RecordingClusterUpper, OnePushPerAnswer) {
    pl::testing::TempHome home;
    auto bus = UseRecordingClusterUpper();
    // The pushes below go through the singleton while the checks read bus, so both have to be the
    // same object or nothing would be recorded where the test looks.
    ASSERT_EQ(&ClusterUpperSingleton(), bus.get());
    bus->SetResponder([](const RecordedPush& p) {
        static const std::map<std::string, Answer> by_sid = {{"ok", Answer::Ok(Json{{"n", 1}})},
                                                             {"failed", Answer::Failed("磁盘已满")},
                                                             {"offline", Answer::Offline()},
                                                             {"silent", Answer::NoResult()}};
        // at() throws for a sid outside the table, so a mistyped case cannot pass as some default
        // answer.
        return by_sid.at(p.sid);
    });

    // want_called and want_error are separate because they vary independently: an offline node
    // gives an error without a callback, a failed handler gives a callback without an error, and a
    // silent node gives both.
    struct Case {
        std::string sid;
        bool with_callback;
        Err callback_returns;
        bool want_called;
        bool want_status;
        std::string want_err_msg;
        std::string want_error;
    } cases[] = {
        {"ok", true, {}, true, true, "", ""},
        {"ok", true, Err("写入失败"), true, true, "", "写入失败"},  // the callback decides
        {"ok", false, {}, false, false, "", ""},
        {"failed", true, {}, true, false, "磁盘已满", ""},  // a failed handler is no push error
        {"offline", true, {}, false, false, "", OfflineText("Limit/ClearIp", "offline")},
        {"offline", false, {}, false, false, "", OfflineText("Limit/ClearIp", "offline")},
        {"silent", true, {}, true, false, std::string(kResultTimeout), std::string(kResultTimeout)},
        {"silent", false, {}, false, false, "", ""},  // queued; nobody waits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid + (c.with_callback ? " with callback" : " without callback"));
        // Pushes from the previous case would otherwise add up and break the count of one below.
        bus->Clear();
        // An empty optional tells a callback that never ran from one that received a default
        // message.
        std::optional<ClusterMessage> got;
        // Left empty when the case has no callback; the push is then recorded with wants_result
        // false.
        PushCallback cb;
        if (c.with_callback)
            cb = [&](const ClusterMessage& m) {
                got = m;
                return c.callback_returns;
            };
        // This context has no deadline and is not cancelled here, so Done() after the push could
        // only come from the push itself. The silent case's timeout therefore does not come from
        // the caller either.
        const Context caller = Context::WithCancel();
        const Err e = ClusterUpperSingleton().PushEvent(c.sid, "Limit/ClearIp", Json{{"ip", "1.2.3.4"}}, cb, caller);
        EXPECT_EQ(e.Error(), c.want_error);
        EXPECT_FALSE(caller.Done()) << "the push ended its caller's context";
        ASSERT_EQ(got.has_value(), c.want_called);
        if (got) {
            EXPECT_EQ(got->Sid, c.sid);
            EXPECT_EQ(got->Status, c.want_status);
            EXPECT_EQ(got->ErrMsg, c.want_err_msg);
            // The outer parentheses keep the commas inside the braces from splitting the macro's
            // arguments. A message without success carries null data, even though the push itself
            // sent an object.
            EXPECT_EQ(got->Data, (c.want_status ? Json{{"n", 1}} : Json(nullptr)));
        }
        const auto pushes = bus->Pushes();
        ASSERT_EQ(pushes.size(), 1u);
        EXPECT_EQ(pushes[0].sid, c.sid);
        EXPECT_EQ(pushes[0].uri, "Limit/ClearIp");
        EXPECT_EQ(pushes[0].data, (Json{{"ip", "1.2.3.4"}}));
        EXPECT_EQ(pushes[0].wants_result, c.with_callback);
    }
}

TEST(RecordingClusterUpper, DefaultKnowsNoNodes) {
    pl::testing::TempHome home;
    auto bus = UseRecordingClusterUpper();
    const std::string self = authorization::SID();

    std::optional<ClusterMessage> got;
    // A missing handler is a failed result and not a push error, so PushEvent returns none and the
    // callback gets the text. The address comes back in snake case: Overview/GetTodayCountData
    // becomes overview/get_today_count_data.
    EXPECT_FALSE(ClusterUpperSingleton().PushEvent(self, "Overview/GetTodayCountData", nullptr,
                                                   [&](const ClusterMessage& m) -> Err {
                                                       got = m;
                                                       return {};
                                                   }));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Status);
    EXPECT_EQ(got->ErrMsg, "api不存在：overview/get_today_count_data");
    EXPECT_FALSE(ClusterUpperSingleton().PushEvent(self, "Synchronous/SyncAll", nullptr));
    EXPECT_EQ(ClusterUpperSingleton().PushEvent("0123456789abcdef0123456789abcdef", "Synchronous/SyncAll", nullptr).Error(),
              OfflineText("Synchronous/SyncAll", "0123456789abcdef0123456789abcdef"));
    // The push to the offline sid is recorded too, next to the one to the own sid.
    EXPECT_EQ(bus->Pushes("Synchronous/SyncAll").size(), 2u);

    auto empty = ClusterUpperSingleton().PushEvents({}, "Synchronous/SyncAll", nullptr);
    EXPECT_EQ(empty.Joined().Error(), kEmptyTargets);
    // Three is the one Overview push plus the two SyncAll pushes.
    EXPECT_EQ(bus->Pushes().size(), 3u);  // nothing recorded for no targets
}

// One node per kind of outcome: each reaches the callback, only the failures come back, and a
// lost node does not hold the others' results back past the deadline.
TEST(RecordingClusterUpper, ManyNodesReportEachNode) {
    pl::testing::TempHome home;
    auto bus = UseRecordingClusterUpper();
    bus->SetResponder([](const RecordedPush& p) {
        if (p.sid == "a") return Answer::Ok(p.data);
        if (p.sid == "b") return Answer::Failed("bad");
        if (p.sid == "c") return Answer::Lost();
        return Answer::Offline();
    });

    // Neither container has a lock: the callbacks run on the thread that called the push, which
    // the thread id check below confirms.
    std::map<std::string, ClusterMessage> seen;
    std::vector<std::thread::id> threads;
    const std::map<std::string, Json> targets = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
    auto failed = ClusterUpperSingleton().PushEventsWithData(
        targets, "Report/UnsetIp",
        [&](const ClusterMessage& m) -> Err {
            seen[m.Sid] = m;
            threads.push_back(std::this_thread::get_id());
            // For b the callback's own error replaces the handler's "bad" in the returned
            // failures, while the message it was given still says "bad".
            return m.Sid == "b" ? Err("节点处理失败") : Err();
        },
        Context::WithTimeout(300ms));

    // The size is asserted first because operator[] below would quietly insert an empty message
    // for a missing sid.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen["a"].Status);
    EXPECT_EQ(seen["a"].Data, 1);
    EXPECT_EQ(seen["b"].ErrMsg, "bad");
    EXPECT_EQ(seen["c"].ErrMsg, kResultTimeout);
    EXPECT_EQ(seen["d"].ErrMsg, OfflineText("Report/UnsetIp", "d"));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());

    EXPECT_TRUE(failed);
    EXPECT_FALSE(failed.Whole());
    EXPECT_FALSE(failed.Of("a"));
    EXPECT_EQ(failed.Of("b").Error(), "节点处理失败");
    EXPECT_EQ(failed.Of("c").Error(), kResultTimeout);
    EXPECT_EQ(failed.Of("d").Error(), OfflineText("Report/UnsetIp", "d"));
    const std::string joined = failed.Joined().Error();
    EXPECT_NE(joined.find("[c] wait cluster event result timeout"), std::string::npos);
    // Three failed nodes, b, c and d, make three lines with two line breaks between them.
    EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 2);

    // Collected by sid, so the comparison does not depend on the order in which the nodes were
    // pushed.
    std::map<std::string, Json> pushed;
    for (const auto& p : bus->Pushes()) pushed[p.sid] = p.data;
    EXPECT_EQ(pushed, targets);

    // The same data to a list: a sid listed twice is pushed once; without a callback only
    // the push errors count.
    bus->Clear();
    auto again = ClusterUpperSingleton().PushEvents({"a", "a", "d"}, "Limit/ClearIp", nullptr);
    EXPECT_EQ(bus->Pushes().size(), 2u);
    // Only d is left: a was answered without error and d is offline, which counts even without a
    // callback.
    ASSERT_EQ(again.Nodes().size(), 1u);
    EXPECT_EQ(again.Nodes()[0].sid, "d");
}

// A node whose push ignores its deadline (a handler running in-process) fails on its own
// once the grace after the deadline is over; the batch does not wait for it.
TEST(RecordingClusterUpper, StuckNodeDoesNotHoldTheBatch) {
    pl::testing::TempHome home;
    auto bus = UseRecordingClusterUpper();
    bus->SetResponder([](const RecordedPush& p) {
        // The sleep takes no notice of the context and, at 3 s, far outlasts the 100 ms deadline.
        if (p.sid == "stuck") std::this_thread::sleep_for(3s);
        return Answer::Ok("done");
    });
    std::map<std::string, ClusterMessage> seen;
    auto failed = ClusterUpperSingleton().PushEvents(
        {"fine", "stuck"}, "system/realtime", nullptr,
        [&](const ClusterMessage& m) -> Err {
            seen[m.Sid] = m;
            return {};
        },
        Context::WithTimeout(100ms));
    EXPECT_TRUE(seen["fine"].Status);
    // The text is the batch's own timeout, not kResultTimeout as for a lost node, and the callback
    // still hears of the stuck node.
    EXPECT_EQ(seen["stuck"].ErrMsg, kBatchTimeout);
    EXPECT_FALSE(failed.Of("fine"));
    EXPECT_EQ(failed.Of("stuck").Error(), kBatchTimeout);
}

}  // namespace
}  // namespace pl::cluster_core
