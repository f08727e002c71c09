// Engine files: the byte forms, the JSON file helpers and the per-file lock.
#include "public/engine_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/json.h"
#include "public/files.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::FileMode;
using pl::testing::ReadText;
using pl::testing::WriteText;

TEST(EngineFileForms, EncodeAsTheEngineAndTheConfigurationWriterDo) {
    const Json value = JsonDecode(R"({"b":{"z":1.0,"a":0.5},"a":"<b>x & y</b>","c":[true,null,1e21]})").value();
    EXPECT_EQ(EncodeJsonFile(value, JsonFileForm::kEngine).value(),
              R"({"a":"\u003cb\u003ex \u0026 y\u003c/b\u003e","b":{"a":0.5,"z":1},"c":[true,null,1e+21]})");
    EXPECT_EQ(EncodeJsonFile(value, JsonFileForm::kIndent4).value(),
              "{\n    \"a\": \"\\u003cb\\u003ex \\u0026 y\\u003c/b\\u003e\",\n    \"b\": {\n        \"a\": 0.5,\n"
              "        \"z\": 1\n    },\n    \"c\": [\n        true,\n        null,\n        1e+21\n    ]\n}");
}

TEST(EngineJsonFiles, ReadAndWriteWholeValues) {
    pl::testing::TempHome home;
    const std::string path = home.Home("m.json");
    WriteText(path, R"({"b":1,"a":{"y":true,"x":"<&>"}})", 0600);
    auto m = ReadMapStringInterfaceFile(path);
    ASSERT_TRUE(m.ok());
    (*m)["c"] = JsonRecord();
    (*m)["c"]["z"] = 1;
    (*m)["c"]["k"] = 2;
    ASSERT_FALSE(WriteMapStringInterfaceFile(path, *m));
    EXPECT_EQ(ReadText(path), R"({"a":{"x":"\u003c\u0026\u003e","y":true},"b":1,"c":{"k":2,"z":1}})");
    EXPECT_EQ(FileMode(path), 0600u);  // an existing file keeps its bits

    const std::string fresh = home.Home("n.json");
    ASSERT_FALSE(WriteListInterfaceFile(fresh, Json::array({1, "a"})));
    EXPECT_EQ(ReadText(fresh), R"([1,"a"])");
    EXPECT_EQ(FileMode(fresh), 0644u);
    EXPECT_EQ(ReadListInterfaceFileBytes(fresh).value(), Json::array({1, "a"}));

    const struct {
        const char* text;
        bool map_ok, list_ok;
    } cases[] = {{"[1,2]", false, true}, {"{}", true, false}, {"null", true, true}, {"{broken", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteText(path, c.text);
        EXPECT_EQ(ReadMapStringInterfaceFile(path).ok(), c.map_ok);
        EXPECT_EQ(ReadListInterfaceFileBytes(path).ok(), c.list_ok);
        EXPECT_EQ(ReadInterfaceFileBytes(path).ok(), c.map_ok || c.list_ok);
    }
    EXPECT_TRUE(IsNotExist(ReadMapStringInterfaceFile(home.Home("missing.json")).err()));
}

TEST(EngineJsonFiles, UpdateWritesOnlyAWholeGoodResult) {
    pl::testing::TempHome home;
    const std::string path = home.Root("/rule/list.json");
    WriteText(path, "[1]");
    auto add = [](Json& v) {
        v.push_back(2);
        return Err();
    };
    ASSERT_FALSE(UpdateJsonFile(path, add));
    EXPECT_EQ(ReadText(path), "[1,2]");

    // An edit that fails, and a file that does not decode, leave the file as it was.
    EXPECT_EQ(UpdateJsonFile(path, [](Json&) { return Err("no"); }).Error(), "no");
    EXPECT_EQ(ReadText(path), "[1,2]");
    WriteText(path, "[1,");
    EXPECT_TRUE(UpdateJsonFile(path, add));
    EXPECT_EQ(ReadText(path), "[1,");

    // A missing file is an error unless the caller says how it starts; nothing is created.
    const std::string missing = home.Root("/rule/new.json");
    EXPECT_TRUE(IsNotExist(UpdateJsonFile(missing, add)));
    EXPECT_FALSE(common::PathExists(missing));
    ASSERT_FALSE(UpdateJsonFile(missing, add, {JsonFileForm::kEngine, [] { return Json::array(); }}));
    EXPECT_EQ(ReadText(missing), "[2]");

    // A failed write (the folder is gone) reports the failure.
    const std::string nowhere = home.Root("/gone/x.json");
    EXPECT_TRUE(WriteJsonFile(nowhere, Json::object()));
    EXPECT_FALSE(common::PathExists(nowhere));
}

TEST(EngineFileLocks, ConcurrentEditsOfOneFileAreAllKept) {
    pl::testing::TempHome home;
    const std::string path = home.Root("/count.json");
    WriteText(path, R"({"n":0})");
    constexpr int kThreads = 6, kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Through a second path spelling: the lock belongs to the file, not the text.
                const std::string p = i % 2 ? path : home.Root("//./count.json");
                ASSERT_FALSE(UpdateJsonFile(p, [](Json& v) {
                    v["n"] = v["n"].get<int64_t>() + 1;
                    return Err();
                }));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ReadText(path), R"({"n":240})");
}

TEST(EngineFileLocks, ReentrantForItsThreadExclusiveForOthers) {
    pl::testing::TempHome home;
    const std::string path = home.Root("/a.json");
    auto outer = EngineFileLock::Acquire(path);
    ASSERT_TRUE(outer.ok());
    // The holder may write through the writers, which take the same lock.
    ASSERT_FALSE(WriteJsonFile(path, Json::array()));
    {
        auto inner = EngineFileLock::Acquire(path);
        ASSERT_TRUE(inner.ok());
    }
    std::string other_error;
    std::thread([&] {
        auto l = EngineFileLock::Acquire(path, std::chrono::milliseconds(100));
        other_error = l.ok() ? "" : l.err().Error();
    }).join();
    EXPECT_EQ(other_error, "engine file busy: " + path);

    // Several files in one order; the lock of the first is released when the set fails.
    auto both = EngineFileLocks::Acquire({home.Root("/b.json"), path}, std::chrono::milliseconds(100));
    EXPECT_TRUE(both.ok());  // same thread: re-entrant
    outer = EngineFileLock();
    std::atomic<bool> got{false};
    std::thread([&] { got = EngineFileLock::Acquire(path, std::chrono::milliseconds(100)).ok(); }).join();
    EXPECT_FALSE(got);  // still held by `both`
    both = EngineFileLocks();
    std::thread([&] { got = EngineFileLocks::Acquire({path, home.Root("/b.json")}).ok(); }).join();
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace pl::pub
