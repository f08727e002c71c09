/*
 * Checks the captcha from its settings file to the stored answer, and the public start-up that
 * loads it. LoadCaptchaConfig fills process-wide settings from the file under the test's home;
 * CreatStringCode draws from those, or from a config passed in, and puts the answer into a
 * CaptchaStore under a new id. Because the settings outlive a test's home, tests set or clear them
 * before relying on them. The memory store is tested with a clock moved by hand, which must be put
 * back afterwards.
 */
#include "public/code.h"

#include <gd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/common/base64.h"
#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "public/public.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using namespace std::chrono_literals;

// The exact bytes of a newly written file, including key order, the null Fonts and the final line
// end.
const char* kDefaultFile =
    "{\"Height\":50,\"Width\":200,\"NoiseCount\":0,\"ShowLineOptions\":2,\"Length\":4,"
    "\"Source\":\"34578abcdefhjkmnprstuvwxy\",\"BgColor\":{\"R\":40,\"G\":30,\"B\":89,\"A\":29},\"Fonts\":null}\n";

std::string ConfigPath(const testing::TempHome& h) { return h.Home("config/code.json"); }

// Compares the JSON form, so every field that is written out counts and a mismatch prints both
// configs.
void ExpectSame(const CaptchaConfig& a, const CaptchaConfig& b) { EXPECT_EQ(JsonDump(ToJson(a)), JsonDump(ToJson(b))); }

// The image of a data URI, checked to be a PNG of the given size.
void ExpectPng(const std::string& uri, int w, int h) {
    const std::string lead = "data:image/png;base64,";
    ASSERT_EQ(uri.compare(0, lead.size(), lead), 0);
    auto decoded = common::Base64StdDecode(uri.substr(lead.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.err().Error();
    const std::string& png = decoded.value();
    ASSERT_GT(png.size(), 8u);
    // The fixed eight-byte signature that starts every PNG file.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // gd takes a non-const pointer, hence the cast. The image it returns belongs to the caller and
    // is freed with gdImageDestroy below.
    gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png.size()), const_cast<char*>(png.data()));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), w);
    EXPECT_EQ(gdImageSY(im), h);
    gdImageDestroy(im);
}

// A store that remembers what was put into it.
class RecordingStore : public CaptchaStore {
public:
    Err Set(const std::string& id, const std::string& value) override {
        last_id = id;
        last_value = value;
        return {};
    }
    // Ignores the clear flag and keeps only the latest entry, so a test can still read the answer
    // afterwards. An empty last_id means Set was never called with a real id.
    std::string Get(const std::string& id, bool) override { return id == last_id ? last_value : ""; }
    bool Verify(const std::string& id, const std::string& answer, bool) override {
        return id == last_id && answer == last_value;
    }
    std::string last_id, last_value;
};

TEST(CaptchaConfigFile, FirstStartWritesDefaultsThatReadBack) {
    testing::TempHome home;
    LoadCaptchaConfig();
    auto text = common::ReadFile(ConfigPath(home));
    ASSERT_TRUE(text.ok()) << text.err().Error();
    EXPECT_EQ(text.value(), kDefaultFile);
    struct stat st {};
    ASSERT_EQ(stat(ConfigPath(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(CaptchaSettings());
    ExpectSame(*CaptchaSettings(), DefaultCaptchaConfig());

    // The next start reads the same settings from the file.
    SetCaptchaSettingsForTest(std::nullopt);
    // The settings were cleared just before, so whatever is there now must have come from the
    // file.
    LoadCaptchaConfig();
    ASSERT_TRUE(CaptchaSettings());
    ExpectSame(*CaptchaSettings(), DefaultCaptchaConfig());
}

TEST(CaptchaConfigFile, ExistingFileIsTakenAsItIs) {
    struct Case {
        const char* name;
        const char* file;
        bool has_settings;
        int length, width, height;
        bool bg;
    } cases[] = {
        {"only Length", "{\"Length\":6}", true, 6, 0, 0, false},  // defaults apply only to a new file
        {"keys in any case, unknown keys", "{\"length\":5,\"WIDTH\":120,\"Height\":40,\"Other\":[1]}", true, 5, 120,
         40, false},
        {"colour given", "{\"Length\":4,\"BgColor\":{\"R\":1,\"G\":2,\"B\":3,\"A\":255}}", true, 4, 0, 0, true},
        {"invalid JSON", "{\"Length\":", false, 0, 0, 0, false},
        {"wrong kind", "{\"Length\":\"6\"}", false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        // Each case gets a new home, but the settings live in the process; without this a case
        // with a bad file would still see those of the case before it.
        SetCaptchaSettingsForTest(std::nullopt);
        ASSERT_FALSE(common::MkdirAll(home.Home("config")));
        ASSERT_FALSE(common::WriteFileAtomic(ConfigPath(home), c.file));
        LoadCaptchaConfig();
        const auto s = CaptchaSettings();
        ASSERT_EQ(s.has_value(), c.has_settings) << c.name;
        EXPECT_EQ(common::ReadFile(ConfigPath(home)).value(), c.file) << c.name;  // never rewritten
        // A file that cannot be used leaves no settings, and drawing then fails with a general
        // message. The loop must go on here, as there is nothing in s to look at.
        if (!s) {
            auto r = CreatStringCode();
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.err().Error(), "生成验证码失败") << c.name;
            continue;
        }
        EXPECT_EQ(s->Length, c.length) << c.name;
        EXPECT_EQ(s->Width, c.width) << c.name;
        EXPECT_EQ(s->Height, c.height) << c.name;
        // None of the files gives a Source, and it stays empty instead of taking the default
        // alphabet.
        EXPECT_EQ(s->Source, "") << c.name;
        EXPECT_EQ(s->BgColor.has_value(), c.bg) << c.name;
    }
}

TEST(Captcha, DefaultSettingsGiveAPngAndStoreTheAnswer) {
    testing::TempHome home;
    SetCaptchaSettingsForTest(DefaultCaptchaConfig());
    auto store = std::make_shared<RecordingStore>();
    // A null config means the process-wide settings, set two lines above; the tests below pass
    // their own config instead.
    auto r = CreatStringCode(nullptr, store);
    ASSERT_TRUE(r.ok()) << r.err().Error();
    // The id is 20 characters, letters and digits only.
    EXPECT_EQ(r->id.size(), 20u);
    EXPECT_EQ(r->id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    EXPECT_EQ(store->last_id, r->id);
    EXPECT_EQ(store->last_value.size(), 4u);
    // The answer may use only the default alphabet, which has no 0, 1, i, l or o.
    EXPECT_EQ(store->last_value.find_first_not_of("34578abcdefhjkmnprstuvwxy"), std::string::npos);
    ExpectPng(r->image, 200, 50);

    auto again = CreatStringCode(nullptr, store);
    ASSERT_TRUE(again.ok());
    // Same settings and same store, yet each captcha gets an id of its own.
    EXPECT_NE(again->id, r->id);
}

TEST(Captcha, EveryDecorationAndAnyAlphabetDraw) {
    testing::TempHome home;
    CaptchaConfig c = DefaultCaptchaConfig();
    c.Width = 240;
    c.Height = 80;
    c.NoiseCount = 20;
    // The line options are bit flags, so all three kinds can be asked for together.
    c.ShowLineOptions = kOptionShowHollowLine | kOptionShowSlimeLine | kOptionShowSineLine;
    c.BgColor.reset();  // a random light colour
    // Characters of two bytes (the umlauts) and of three bytes (the Chinese ones): an answer cut
    // by bytes instead of characters would break them.
    c.Source = "ÄÖÜ中文";
    c.Length = 6;
    auto store = std::make_shared<RecordingStore>();
    auto r = CreatStringCode(&c, store);
    ASSERT_TRUE(r.ok()) << r.err().Error();
    ExpectPng(r->image, 240, 80);
    // Six characters of the alphabet, each two or three bytes of UTF-8.
    const std::string& v = store->last_value;
    size_t chars = 0;
    for (size_t i = 0; i < v.size();) {
        // Near the end substr returns fewer bytes, which then match none of the characters, so a
        // cut-off one ends in FAIL. Six characters take 12 to 18 bytes, which is why v.size()
        // alone proves nothing.
        const std::string two = v.substr(i, 2), three = v.substr(i, 3);
        if (two == "Ä" || two == "Ö" || two == "Ü") i += 2;
        else if (three == "中" || three == "文") i += 3;
        else FAIL() << "unexpected byte in " << v;
        ++chars;
    }
    EXPECT_EQ(chars, 6u);
}

TEST(Captcha, BadSettingsAndFontAreErrorsNotCrashes) {
    testing::TempHome home;
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*edit)(CaptchaConfig&);
    } cases[] = {
        {"no width", [](CaptchaConfig& c) { c.Width = 0; }},
        {"huge", [](CaptchaConfig& c) { c.Width = 100000; }},
        {"no length", [](CaptchaConfig& c) { c.Length = 0; }},
        {"long", [](CaptchaConfig& c) { c.Length = 1000; }},
        {"no alphabet", [](CaptchaConfig& c) { c.Source.clear(); }},
    };
    for (const auto& c : cases) {
        // A fresh default for each case, so exactly one setting is wrong at a time.
        CaptchaConfig cfg = DefaultCaptchaConfig();
        c.edit(cfg);
        auto store = std::make_shared<RecordingStore>();
        EXPECT_FALSE(CreatStringCode(&cfg, store).ok()) << c.name;
        EXPECT_EQ(store->last_id, "") << c.name;  // nothing stored for a failed image
    }
    setenv("PALISOR_CAPTCHA_FONT", home.Home("no-font.ttf").c_str(), 1);
    const CaptchaConfig cfg = DefaultCaptchaConfig();
    auto r = CreatStringCode(&cfg);
    // Unset before the first assertion, because a fatal one returns at once and would leave the
    // missing font set for later tests.
    unsetenv("PALISOR_CAPTCHA_FONT");
    ASSERT_FALSE(r.ok());
    // The error has to name the font file that could not be used.
    EXPECT_NE(r.err().Error().find("no-font.ttf"), std::string::npos) << r.err().Error();
}

TEST(Captcha, DrawsFromManyThreads) {
    testing::TempHome home;
    // One config shared by all threads, which only read it; the counter is the one thing they
    // change here, so it is atomic.
    const CaptchaConfig cfg = DefaultCaptchaConfig();
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                if (CreatStringCode(&cfg).ok()) ++ok;
        });
    // All threads must end before the count is read and before cfg and ok, which they hold by
    // reference, go away. 8 threads with 5 draws each give 40.
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 40);
}

TEST(CaptchaStore, MemoryStoreForgetsAfterItsLifetime) {
    std::atomic<int64_t> now_ms{1700000000000};
    // The clock reads now_ms through a reference, so adding to it moves the time without waiting.
    clock::SetNowForTest([&] { return clock::TimePoint(std::chrono::milliseconds(now_ms.load())); });
    // The 2 is the number of entries after which a Set collects expired ones; the 180 seconds are
    // the lifetime of an entry.
    auto store = NewMemoryCaptchaStore(2, 180s);
    ASSERT_FALSE(store->Set("a", "k3x7"));
    ASSERT_FALSE(store->Set("b", "7777"));
    ASSERT_FALSE(store->Set("c", "5555"));  // collects here; nothing has expired yet
    EXPECT_EQ(store->Get("a", false), "k3x7");
    EXPECT_FALSE(store->Verify("a", "K3X7", false));  // exact match only
    EXPECT_TRUE(store->Verify("a", "k3x7", true));
    EXPECT_EQ(store->Get("a", false), "");  // cleared by the check
    // Get answers "" for an unknown id, but an empty answer must still not pass as correct for it.
    EXPECT_FALSE(store->Verify("zz", "", false));

    // Tests the edge of the lifetime: at 179 seconds the entry is still there, and one second
    // later, at exactly 180, it is gone.
    now_ms += 179000;
    EXPECT_EQ(store->Get("b", false), "7777");
    now_ms += 1000;
    EXPECT_EQ(store->Get("b", false), "");
    EXPECT_FALSE(store->Verify("c", "5555", false));

    // A new entry after the old ones expired lives its own full lifetime.
    ASSERT_FALSE(store->Set("b", "8888"));
    ASSERT_FALSE(store->Set("d", "4444"));  // collects the expired ones, not the renewed "b"
    // 280 seconds after "b" was first set but only 100 after its renewal, so it is found only if
    // the renewal started a new lifetime.
    now_ms += 100000;
    EXPECT_EQ(store->Get("b", false), "8888");
    // Back to the real clock; the function set above refers to now_ms, which ends with this test.
    clock::SetNowForTest(nullptr);
}

TEST(PublicInit, CreatesSchedulerLoadsCaptchaAndSharesPaths) {
    testing::TempHome home;
    // Static, so the lambda can count without capturing anything.
    static int created = 0;
    SetCreateScheduler([] { ++created; });
    InitPublic();
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(CaptchaSettings());
    EXPECT_TRUE(common::PathExists(ConfigPath(home)));

    const SharedPaths& p = Paths();
    EXPECT_EQ(p.code_config, ConfigPath(home));
    // Folder paths end with a slash, so a file name can be appended directly.
    EXPECT_EQ(p.rule_dir, home.Root("/www/palisor/nginx/conf.d/waf/rule/"));
    EXPECT_EQ(p.cc_rule, home.Root("/www/palisor/nginx/conf.d/waf/rule/cc.json"));
    EXPECT_EQ(p.site_id_file, home.Root("/www/palisor/nginx/conf.d/other/siteid.json"));
    EXPECT_EQ(p.nginx_vhost_dir, home.Root("/www/palisor/nginx/conf.d/vhost/"));
    EXPECT_EQ(p.slice_site_log, home.Home("logs/slice_site_log.log"));
    // The comparison includes the order of the three files.
    EXPECT_EQ(p.engine_backup_files,
              (std::vector<std::string>{home.Root("/www/palisor/nginx/conf.d/waf/config/domains.json"),
                                        home.Root("/www/palisor/nginx/conf.d/waf/config/site.json"),
                                        home.Root("/www/palisor/nginx/conf.d/waf/config/config.json")}));
    EXPECT_EQ(SiteProtectionModes().at(3), "显示维护页模式");
    EXPECT_EQ(ProtectionLevels().at(1), "观察模式");
}

}  // namespace
}  // namespace pl::pub
