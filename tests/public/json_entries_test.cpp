// Engine JSON files read and changed one entry at a time: the scan finds the entries as the
// reader would, a known version is not read again until the file changes by any hand, and a
// spliced write gives the bytes a whole rewrite in the engine form gives.
#include "public/json_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;
using Kind = JsonEntries::Kind;

std::string Names(const JsonEntries& x) {
    std::string out;
    for (const auto& e : x.entries) out += (out.empty() ? "" : ",") + (e.named ? std::string(x.Name(e)) : "-");
    return out;
}

TEST(JsonEntriesScan, FindsEntriesAndTellsTheEngineForm) {
    const struct {
        const char* text;
        Kind kind;
        bool engine_form;
        const char* names;
    } cases[] = {
        {R"({"a":1,"b":{"c":[2,{"d":null}]}})", Kind::kObject, true, "a,b"},
        {"{}", Kind::kObject, true, ""},
        {R"({"b":1,"a":2})", Kind::kObject, false, "b,a"},
        {R"({"a":{"d":1,"c":2}})", Kind::kObject, false, "a"},  // unsorted inside
        {"{\"a\": 1}", Kind::kObject, false, "a"},
        {"{\"a\":1}\n", Kind::kObject, false, "a"},
        {R"({"a":"<b>"})", Kind::kObject, false, "a"},
        {R"({"a":"\u003cb\u003e"})", Kind::kObject, true, "a"},
        {R"({"a":1,"a":2})", Kind::kObject, false, "a,a"},
        {R"({"caf\u00e9":1})", Kind::kObject, true, "café"},
        {"\xEF\xBB\xBF{\"a\":1}", Kind::kObject, false, "a"},
        {R"([{"domains":["a.com"],"name":"a_0"},{"name":2},"x",{"name":"c"}])", Kind::kList, true, "a_0,-,-,c"},
        {R"([{"name":"b","name":"c"},{"name":"a","name":1}])", Kind::kList, false, "c,-"},
        {"[]", Kind::kList, true, ""},
        {"null", Kind::kNull, false, ""},
        {" \"text\" ", Kind::kOther, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto x = ScanJsonEntries(c.text);
        ASSERT_TRUE(x.ok()) << x.err().Error();
        EXPECT_EQ(x->kind, c.kind);
        EXPECT_EQ(x->engine_form, c.engine_form);
        EXPECT_EQ(Names(*x), c.names);
        // Each entry's bytes are the value the reader finds there.
        const Json whole = JsonDecode(c.text).value();
        for (size_t i = 0; i < x->entries.size(); ++i) {
            const auto& e = x->entries[i];
            const Json one = JsonDecode(std::string_view(c.text).substr(e.value, e.end - e.value)).value();
            if (c.kind == Kind::kList) EXPECT_EQ(one, whole[i]);
            if (c.kind == Kind::kObject && i + 1 == x->entries.size()) EXPECT_EQ(one, whole[std::string(x->Name(e))]);
        }
    }
    // What the reader refuses, the scan refuses.
    for (const char* bad : {"", " ", "{", R"({"a":1} x)", "[1e999]", R"(["\udc00"])", R"({"a" 1})", "[01]", "nul"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ScanJsonEntries(bad).ok());
        EXPECT_FALSE(JsonDecode(bad).ok());
    }
}

class JsonEntriesFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(common::MkdirAll(home_.Root("/f"))); }
    std::string Path(const char* name) { return home_.Root(std::string("/f/") + name); }
    pl::testing::TempHome home_;
};

TEST_F(JsonEntriesFiles, AKnownVersionIsNotReadAgainAndEveryChangeIsSeen) {
    const std::string p = Path("site.json");
    WriteText(p, R"({"a":{"cdn":true},"b":{"cdn":false}})");
    const auto scans = testing::Scans();
    EXPECT_EQ(JsonEntriesFile::Open(p)->Member("a").value(), JsonDecode(R"({"cdn":true})").value());
    EXPECT_EQ(JsonEntriesFile::Open(p)->Member("b").value(), JsonDecode(R"({"cdn":false})").value());
    EXPECT_FALSE(JsonEntriesFile::Open(p)->Member("c").value());
    EXPECT_EQ(testing::Scans(), scans + 1);

    // Another program replaces the file with one of the same size in the same instant, or
    // changes it in place: the next read sees it.
    WriteText(p, R"({"a":{"cdn":false},"b":{"cdn":true}})");
    EXPECT_EQ(JsonEntriesFile::Open(p)->Member("a").value(), JsonDecode(R"({"cdn":false})").value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a tick of the file clock
    const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "true ", 5, 12), 5);  // {"a":{"cdn":false}  ->  {"a":{"cdn":true }
    close(fd);
    EXPECT_EQ(JsonEntriesFile::Open(p)->Member("a").value(), JsonDecode(R"({"cdn":true})").value());
    EXPECT_EQ(testing::Scans(), scans + 3);

    EXPECT_TRUE(IsNotExist(JsonEntriesFile::Open(Path("missing.json")).err()));
    // A null file is an empty object and an empty list; another kind has no members.
    WriteText(p, "null");
    EXPECT_FALSE(JsonEntriesFile::Open(p)->Member("a").value());
    EXPECT_TRUE(JsonEntriesFile::Open(p)->Named("a").value().empty());
    WriteText(p, "[1]");
    EXPECT_FALSE(JsonEntriesFile::Open(p)->Member("a").ok());
}

// A file of n sites, in the engine form: an object of members s000000, s000002, .., or a list of
// elements named so.
std::string ManySites(int n, bool list) {
    std::string out = list ? "[" : "{";
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%06d", i * 2);
        if (i > 0) out += ",";
        out += list ? std::string(R"({"domains":["a.com"],"name":")") + name + "\"}"
                    : "\"" + std::string(name) + R"(":{"cdn":false})";
    }
    return out + (list ? "]" : "}");
}

// Each edit, spliced, against the same edit made on the decoded value and written whole; large
// files too, whose entries are found beside the write.
TEST_F(JsonEntriesFiles, SplicedWritesGiveTheWholeRewrite) {
    struct Case {
        std::string start;
        std::function<std::vector<Err>(const JsonEntriesFile&, const std::vector<std::string>&)> splice;
        std::function<void(Json&)> edit;
    };
    auto set_member = [](const char* name, const char* value) {
        return [=](const JsonEntriesFile& f, const std::vector<std::string>& t) {
            return f.WriteWithMember(name, value, t, true);
        };
    };
    auto set_named = [](const char* name, const char* replacement, const char* addition) {
        return [=](const JsonEntriesFile& f, const std::vector<std::string>& t) {
            return f.WriteWithNamed(name, replacement, addition, t, false);
        };
    };
    auto member = [](const char* name, const char* value) {
        return [=](Json& v) { v[name] = JsonDecode(value).value(); };
    };
    // Replaces the elements named so (removes them for an empty replacement), else appends.
    auto named = [](const char* name, const char* replacement, const char* addition) {
        return [=](Json& v) {
            Json out = Json::array();
            bool found = false;
            for (auto& e : v) {
                if (e.is_object() && e.value("name", Json()) == Json(name)) {
                    found = true;
                    if (*replacement) out.push_back(JsonDecode(replacement).value());
                } else {
                    out.push_back(e);
                }
            }
            if (!found && *addition) out.push_back(JsonDecode(addition).value());
            v = out;
        };
    };
    const char* three = R"({"b":{"x":1},"d":2,"f":[3]})";
    const char* list = R"([{"domains":["a.com"],"name":"a"},"other",{"domains":null,"name":"b"},{"name":"c"}])";
    const Case cases[] = {
        {three, set_member("a", R"({"y":true})"), member("a", R"({"y":true})")},
        {three, set_member("c", "0"), member("c", "0")},
        {three, set_member("z", "\"\\u003c\""), member("z", "\"<\"")},
        {three, set_member("d", "[]"), member("d", "[]")},
        {three, set_member("f", "{}"), member("f", "{}")},
        {"{}", set_member("a", "1"), member("a", "1")},
        {list, set_named("a", R"({"name":"a"})", "x"), named("a", R"({"name":"a"})", "x")},
        {list, set_named("b", "", R"({"name":"b"})"), named("b", "", R"({"name":"b"})")},
        {list, set_named("a", "", "{}"), named("a", "", "{}")},
        {list, set_named("c", "", "{}"), named("c", "", "{}")},
        {list, set_named("new", "x", R"({"name":"new"})"), named("new", "x", R"({"name":"new"})")},
        {R"([{"name":"a"}])", set_named("a", "", "{}"), named("a", "", "{}")},
        {R"([{"name":"a"},{"name":"a"}])", set_named("a", "1", "{}"), named("a", "1", "{}")},
        {"[]", set_named("a", "", R"({"name":"a"})"), named("a", "", R"({"name":"a"})")},
        {ManySites(3000, false), set_member("s001001", "{}"), member("s001001", "{}")},
        {ManySites(3000, false), set_member("s001000", "1"), member("s001000", "1")},
        {ManySites(3000, false), set_member("t", "2"), member("t", "2")},
        {ManySites(200000, false), set_member("s200001", "{}"), member("s200001", "{}")},  // copied in parts
        {ManySites(3000, true), set_named("s001000", "", "{}"), named("s001000", "", "{}")},
        {ManySites(3000, true), set_named("s000999", "x", R"({"name":"s000999"})"),
         named("s000999", "x", R"({"name":"s000999"})")},
    };
    const std::vector<std::string> targets = {Path("one.json"), Path("two.json")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.substr(0, 60) + " (" + std::to_string(c.start.size()) + " bytes)");
        WriteText(Path("source.json"), c.start);
        auto f = JsonEntriesFile::Open(Path("source.json"));
        ASSERT_TRUE(f.ok());
        for (const Err& e : c.splice(*f, targets)) EXPECT_FALSE(e) << e.Error();
        Json want = JsonDecode(c.start).value();
        c.edit(want);
        for (const auto& t : targets) EXPECT_EQ(ReadText(t), EncodeJsonFile(want).value()) << t;
        // The written version is known at once, with its entries where they are.
        const auto scans = testing::Scans();
        auto again = JsonEntriesFile::Open(targets[0]);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(testing::Scans(), scans);
        const auto fresh = ScanJsonEntries(ReadText(targets[0])).value();
        EXPECT_EQ(Names(again->Entries()), Names(fresh));
        EXPECT_EQ(again->Entries().size, fresh.size);
        ASSERT_EQ(again->Entries().entries.size(), fresh.entries.size());
        for (size_t i = 0; i < fresh.entries.size(); ++i) {
            EXPECT_EQ(again->Entries().entries[i].start, fresh.entries[i].start);
            EXPECT_EQ(again->Entries().entries[i].value, fresh.entries[i].value);
            EXPECT_EQ(again->Entries().entries[i].end, fresh.entries[i].end);
        }
    }
}

TEST_F(JsonEntriesFiles, AnotherFormIsNotSplicedAndAFailedTargetStopsTheRest) {
    WriteText(Path("source.json"), "{\n    \"a\": 1\n}");
    auto f = JsonEntriesFile::Open(Path("source.json"));
    ASSERT_TRUE(f.ok());
    auto errs = f->WriteWithMember("b", "2", {Path("source.json")}, true);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].Error(), kNotEngineForm);
    EXPECT_EQ(ReadText(Path("source.json")), "{\n    \"a\": 1\n}");

    WriteText(Path("source.json"), R"({"a":1})");
    f = JsonEntriesFile::Open(Path("source.json"));
    ASSERT_TRUE(f.ok());
    const std::string folder = Path("folder.json");
    ASSERT_FALSE(common::MkdirAll(folder));
    errs = f->WriteWithMember("b", "2", {folder, Path("after.json")}, true);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0]);
    EXPECT_FALSE(common::PathExists(Path("after.json")));
    errs = f->WriteWithMember("b", "2", {folder, Path("after.json")}, false);
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_FALSE(errs[1]);
    EXPECT_EQ(ReadText(Path("after.json")), R"({"a":1,"b":2})");
}

// Where a file descriptor of this process points.
std::vector<std::string> OpenFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec) out.push_back(target.string());
    }
    return out;
}

// How long replaced large files are held, and how many bytes of them, for one test.
struct LetGoFor {
    LetGoFor(int64_t ms, int64_t bytes) {
        testing::SetLetGoAfterMs(ms);
        testing::SetLetGoHeldMaxBytes(bytes);
    }
    ~LetGoFor() {
        testing::SetLetGoAfterMs(1000);
        testing::SetLetGoHeldMaxBytes(256 << 20);
    }
};

// How many replaced versions of a file this process still holds open.
size_t HeldVersions(const std::string& path) {
    const auto open = OpenFiles();
    return static_cast<size_t>(std::count(open.begin(), open.end(), path + " (deleted)"));
}

// Waits up to ten seconds for the held versions of path to come down to at most n.
size_t HeldVersionsAfterWaitingFor(const std::string& path, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HeldVersions(path) > n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return HeldVersions(path);
}

// Replaces a file of a megabyte and more (the engine form) n times, one site more each time, under
// each name given (the copies of one file).
void ReplaceLargeFile(const std::vector<std::string>& names, int n) {
    for (int i = 0; i < n; ++i) {
        auto f = JsonEntriesFile::Open(names.front());
        ASSERT_TRUE(f.ok());
        for (const Err& e : f->WriteWithMember("t" + std::to_string(i), "1", names, true)) ASSERT_FALSE(e) << e.Error();
    }
}

// A replaced large file stays open a while, so the change that replaced it does not wait for its
// blocks to be freed; then it is let go. Many replacements in a row hold no more than the bound:
// the oldest go at once.
TEST_F(JsonEntriesFiles, AReplacedLargeFileIsLetGoAWhileAfter) {
    const std::string p = Path("site.json"), mirror = Path("mirror.json");
    const std::string big = ManySites(60000, false);
    ASSERT_GT(big.size(), 1u << 20);
    {
        const LetGoFor let_go(300, 256 << 20);
        WriteText(p, big);
        ReplaceLargeFile({p}, 1);
        EXPECT_EQ(HeldVersions(p), 1u);
        EXPECT_EQ(HeldVersionsAfterWaitingFor(p, 0), 0u);
    }
    {
        const LetGoFor let_go(3000, 3 << 20);  // two versions' worth, the rest let go at once
        WriteText(p, big);
        ReplaceLargeFile({p, mirror}, 5);  // each version one file under both names
        EXPECT_EQ(HeldVersionsAfterWaitingFor(p, 2), 2u);
        EXPECT_EQ(HeldVersionsAfterWaitingFor(mirror, 2), 2u);
    }
    EXPECT_EQ(HeldVersionsAfterWaitingFor(p, 0), 0u);
    EXPECT_EQ(HeldVersionsAfterWaitingFor(mirror, 0), 0u);
}

}  // namespace
}  // namespace pl::pub
