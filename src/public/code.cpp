/*
 * Issues image captchas and keeps their answers. CreatStringCode takes the caller's settings or a
 * copy of the process-wide ones, picks a random code and id from OpenSSL's random source, has
 * DrawCaptchaPng paint the code with gd, and hands the answer to a CaptchaStore once the picture
 * exists. LoadCaptchaConfig fills the shared settings from disk; until it has run, or a test has
 * set them, a call without settings of its own fails. g_settings_mu guards those settings, and
 * each memory store locks its own entries.
 */
#include "public/code.h"

#include <gd.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cmath>
#include <list>
#include <numbers>
#include <mutex>
#include <random>
#include <unordered_map>

#include "core/common/base64.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/settings.h"

namespace pl::pub {
namespace {

constexpr const char* kDefaultFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kCreateFailed = "生成验证码失败";
constexpr int kMaxSide = 2000;   // pixels; settings come from a file, keep the image bounded
constexpr int kMaxLength = 32;   // characters
constexpr int kMaxNoise = 1000;
constexpr size_t kIdLength = 20;

std::mutex g_settings_mu;
// Empty until settings are loaded or set. Readers get a copy through CaptchaSettings, so nobody
// holds a reference into the shared object.
std::optional<CaptchaConfig> g_settings;

void StoreSettings(std::optional<CaptchaConfig> settings) {
    std::lock_guard lk(g_settings_mu);
    g_settings = std::move(settings);
}

// A uniform number below n from the system's secure random source.
Result<uint32_t> SecureBelow(uint32_t n) {
    // Values from the limit upward are drawn again, because a plain remainder would favour small
    // results. For n = 25 the limit is 4294967275, a multiple of 25, so each remainder has equally
    // many accepted values. n must not be 0; callers pass the size of a filled alphabet.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
        uint32_t v;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return Err("random source failed");
        if (v < limit) return v % n;
    }
}

// The characters of a UTF-8 text (the alphabet may hold more than ASCII).
std::vector<std::string> Utf8Chars(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length: 0xE7 >> 4 is 14, so three bytes belong together. A stray
        // continuation byte counts as one character.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is split into single bytes, so no character
        // claims more than there is.
        if (i + n > s.size()) n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

Result<std::string> RandomText(const std::vector<std::string>& alphabet, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        auto k = SecureBelow(static_cast<uint32_t>(alphabet.size()));
        if (!k.ok()) return k.err();
        out += alphabet[k.value()];
    }
    return out;
}

// Keeps answers in a hash map for lookup, and a list of additions in time order for clearing out.
// Collect works from the old end of the list, so it need not scan entries that are still fresh.
class MemoryStore : public CaptchaStore {
public:
    // A collect_num of 0 or less becomes 1, which collects on each Set. 180 seconds are kept as
    // 180000 milliseconds.
    MemoryStore(int collect_num, std::chrono::seconds expiration)
        : collect_num_(collect_num > 0 ? collect_num : 1), expiration_ms_(expiration.count() * 1000) {}

    Err Set(const std::string& id, const std::string& value) override {
        std::lock_guard lk(mu_);
        const int64_t now = clock::UnixMilli();
        // Setting an id again replaces its answer and restarts its lifetime; the older list record
        // stays behind until Collect reaches it.
        entries_[id] = {value, now};
        order_.emplace_back(id, now);
        if (++added_ >= collect_num_) {
            added_ = 0;
            Collect(now);
        }
        return {};
    }

    std::string Get(const std::string& id, bool clear) override {
        std::lock_guard lk(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return {};
        if (clock::UnixMilli() - it->second.at >= expiration_ms_) {  // expired: forgotten
            entries_.erase(it);
            return {};
        }
        std::string v = it->second.value;
        if (clear) entries_.erase(it);
        return v;
    }

    bool Verify(const std::string& id, const std::string& answer, bool clear) override {
        // Get locks mu_ itself, so Verify must not hold it: std::mutex is not recursive. With
        // clear set, reading and erasing share one lock, so two callers cannot both use the same
        // answer. An unknown id gives an empty value, which never matches, not even an empty
        // reply.
        const std::string v = Get(id, clear);
        return !v.empty() && v == answer;
    }

private:
    struct Entry {
        std::string value;
        int64_t at = 0;
    };
    // The caller must hold mu_. The walk stops at the first record still within its lifetime, as
    // those behind it were added later.
    void Collect(int64_t now) {
        while (!order_.empty() && now - order_.front().second >= expiration_ms_) {
            auto it = entries_.find(order_.front().first);
            // The id may have been set again since; only the entry of that time goes.
            if (it != entries_.end() && it->second.at == order_.front().second) entries_.erase(it);
            order_.pop_front();
        }
    }

    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::pair<std::string, int64_t>> order_;
    int added_ = 0;
    const int collect_num_;
    const int64_t expiration_ms_;
};

struct ImageDeleter {
    void operator()(gdImagePtr im) const {
        if (im) gdImageDestroy(im);
    }
};

int Clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

CaptchaConfig DefaultCaptchaConfig() {
    CaptchaConfig c;
    c.Height = 50;
    c.Width = 200;
    c.NoiseCount = 0;
    c.ShowLineOptions = kOptionShowHollowLine;
    c.Length = 4;
    c.Source = "34578abcdefhjkmnprstuvwxy";
    c.BgColor = CaptchaColor{40, 30, 89, 29};
    return c;
}

std::shared_ptr<CaptchaStore> NewMemoryCaptchaStore(int collect_num, std::chrono::seconds expiration) {
    return std::make_shared<MemoryStore>(collect_num, expiration);
}

std::string CaptchaFontPath() { return settings::Get("PALISOR_CAPTCHA_FONT", kDefaultFont); }

Result<std::string> DrawCaptchaPng(const CaptchaConfig& cfg, const std::string& code) {
    if (cfg.Width <= 0 || cfg.Height <= 0 || cfg.Width > kMaxSide || cfg.Height > kMaxSide)
        return Err("captcha size " + std::to_string(cfg.Width) + "x" + std::to_string(cfg.Height) + " out of range");
    static std::once_flag font_cache;
    std::call_once(font_cache, [] { gdFontCacheSetup(); });  // before any thread draws text

    std::unique_ptr<gdImage, ImageDeleter> holder(gdImageCreateTrueColor(cfg.Width, cfg.Height));
    if (!holder) return Err("cannot create captcha image");
    gdImagePtr im = holder.get();
    const int w = cfg.Width, h = cfg.Height;
    // Decoration only: not the secret, so an ordinary generator will do.
    std::mt19937 rng(static_cast<uint32_t>(std::random_device{}()));
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, std::max(lo, hi))(rng); };

    gdImageSaveAlpha(im, 1);
    // Blending is off for the fill so that the background's own alpha lands in the pixels instead
    // of being mixed with the black of a new image.
    gdImageAlphaBlending(im, 0);
    int bg;
    if (cfg.BgColor) {
        // gd counts alpha from 0 for opaque to 127 for clear. A = 29 gives 127 - 29 * 127 / 255 =
        // 127 - 14 = 113, mostly clear.
        const int alpha = gdAlphaMax - Clamp8(cfg.BgColor->A) * gdAlphaMax / 255;  // 255 opaque .. 0 clear
        bg = gdTrueColorAlpha(Clamp8(cfg.BgColor->R), Clamp8(cfg.BgColor->G), Clamp8(cfg.BgColor->B), alpha);
    } else {
        bg = gdTrueColor(rnd(224, 255), rnd(224, 255), rnd(224, 255));
    }
    gdImageFilledRectangle(im, 0, 0, w - 1, h - 1, bg);
    gdImageAlphaBlending(im, 1);

    const std::string font = CaptchaFontPath();
    const auto alphabet = Utf8Chars(cfg.Source.empty() ? code : cfg.Source);
    // Lines in middle tones; the code darker, so it stands out on light and clear backgrounds.
    auto bright = [&] { return gdTrueColor(rnd(60, 220), rnd(60, 220), rnd(60, 220)); };
    auto strong = [&] { return gdTrueColor(rnd(0, 170), rnd(0, 170), rnd(0, 170)); };
    // gdImageStringFT returns null on success and a message on failure; x and y give the start of
    // the baseline, not the top left corner.
    auto text = [&](const std::string& s, double pt, double angle, int x, int y, int color) -> Err {
        int brect[8];
        std::string f = font;
        if (char* e = gdImageStringFT(im, brect, color, f.data(), pt, angle, x, y, s.c_str()))
            return Err(std::string("captcha font ") + font + ": " + e);
        return {};
    };

    // Noise characters behind the code.
    const int noise = std::min(std::max(cfg.NoiseCount, 0), kMaxNoise);
    for (int i = 0; i < noise && !alphabet.empty(); ++i) {
        const auto& ch = alphabet[static_cast<size_t>(rnd(0, static_cast<int>(alphabet.size()) - 1))];
        const int c = gdTrueColorAlpha(rnd(0, 255), rnd(0, 255), rnd(0, 255), 64);
        if (auto e = text(ch, std::max(4.0, h * 0.2), 0, rnd(0, w - 1), rnd(h / 4, h), c)) return e;
    }

    if (cfg.ShowLineOptions & kOptionShowHollowLine) {
        // A thick band with a hole along it, crossing the picture.
        const int y1 = rnd(h / 4, 3 * h / 4), y2 = rnd(h / 4, 3 * h / 4);
        const int band = std::max(3, h / 8);
        gdImageSetThickness(im, band);
        gdImageLine(im, 0, y1, w - 1, y2, bright());
        gdImageSetThickness(im, std::max(1, band / 3));
        gdImageLine(im, 0, y1, w - 1, y2, bg);
        gdImageSetThickness(im, 1);
    }
    if (cfg.ShowLineOptions & kOptionShowSlimeLine) {
        for (int i = rnd(2, 4); i > 0; --i) gdImageLine(im, rnd(0, w / 3), rnd(0, h - 1), rnd(2 * w / 3, w - 1), rnd(0, h - 1), bright());
    }
    if (cfg.ShowLineOptions & kOptionShowSineLine) {
        // With w = 200 and h = 50 the swing is 6 to 12 pixels, one wave is 100 to 200 wide and the
        // middle lies at 16 to 33, so the curve stays between 4 and 45. The phase covers a full
        // turn.
        const double amp = rnd(h / 8, h / 4), period = rnd(w / 2, w), phase = rnd(0, 628) / 100.0;
        const int mid = rnd(h / 3, 2 * h / 3), color = bright();
        gdImageSetThickness(im, 2);
        int px = 0, py = mid + static_cast<int>(amp * std::sin(phase));
        for (int x = 1; x < w; ++x) {
            const int y = mid + static_cast<int>(amp * std::sin(2 * std::numbers::pi * x / period + phase));
            gdImageLine(im, px, py, x, y, color);
            px = x;
            py = y;
        }
        gdImageSetThickness(im, 1);
    }

    // The code, one character per cell, each turned and coloured on its own.
    const auto chars = Utf8Chars(code);
    const int n = static_cast<int>(chars.size());
    const int cell = n > 0 ? w / n : w;
    // Four characters on 200 x 50 get cells of 50 and a size of min(25, 40) = 25 points. Many
    // characters on a narrow picture stop shrinking at 6.
    const double pt = std::max(6.0, std::min(h * 0.5, cell * 0.8));
    for (int i = 0; i < n; ++i) {
        const double angle = rnd(-30, 30) * std::numbers::pi / 180.0;
        const int x = i * cell + rnd(0, std::max(0, cell / 5));
        // Half the size is added because y is the baseline: 25 + 12, give or take 5.
        const int y = h / 2 + static_cast<int>(pt * 0.5) + rnd(-h / 10, h / 10);
        if (auto e = text(chars[static_cast<size_t>(i)], pt, angle, x, y, strong())) return e;
    }

    int size = 0;
    void* png = gdImagePngPtr(im, &size);
    if (!png || size <= 0) return Err("cannot encode captcha image");
    // The buffer was allocated by gd, so the bytes are copied out and it goes back through gdFree.
    std::string bytes(static_cast<const char*>(png), static_cast<size_t>(size));
    gdFree(png);
    return bytes;
}

Result<CaptchaCode> CreatStringCode(const CaptchaConfig* settings, std::shared_ptr<CaptchaStore> store) {
    std::optional<CaptchaConfig> cfg;
    // Works on its own copy, so a reload of the shared settings midway cannot mix two
    // configurations.
    if (settings) cfg = *settings;
    else cfg = CaptchaSettings();
    if (!cfg) return Err(kCreateFailed);
    if (!store) store = NewMemoryCaptchaStore();

    // An empty alphabet has to be refused before RandomText, where SecureBelow would divide by
    // zero.
    const auto alphabet = Utf8Chars(cfg->Source);
    if (alphabet.empty()) return Err("captcha alphabet is empty");
    if (cfg->Length <= 0 || cfg->Length > kMaxLength)
        return Err("captcha length " + std::to_string(cfg->Length) + " out of range");
    auto code = RandomText(alphabet, cfg->Length);
    if (!code.ok()) return code.err();
    static const std::vector<std::string> kIdAlphabet = Utf8Chars(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    auto id = RandomText(kIdAlphabet, static_cast<int>(kIdLength));
    if (!id.ok()) return id.err();

    auto png = DrawCaptchaPng(*cfg, code.value());
    if (!png.ok()) return png.err();
    // Stored last, so a failed drawing leaves no answer behind. If storing fails the picture is
    // withheld, since its answer could not be checked.
    if (auto e = store->Set(id.value(), code.value())) return e;
    return CaptchaCode{id.value(), "data:image/png;base64," + common::Base64StdEncode(png.value())};
}

std::optional<CaptchaConfig> CaptchaSettings() {
    std::lock_guard lk(g_settings_mu);
    return g_settings;
}

void SetCaptchaSettingsForTest(std::optional<CaptchaConfig> settings) { StoreSettings(std::move(settings)); }

void LoadCaptchaConfig() {
    const std::string path = common::AbsPath("./config/code.json");
    std::optional<CaptchaConfig> current = CaptchaSettings();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        current = DefaultCaptchaConfig();
        // Put in force before the file is written, so the defaults apply even when encoding, the
        // folder or the write fails.
        StoreSettings(current);
        auto text = JsonEncode(ToJson(*current), JsonWriteOptions{true, -1, true});
        if (!text.ok()) {
            logging::Info("保存图形验证码默认配置失败：", text.err());
            return;
        }
        // The folder may not exist yet on a first start: the providers make it later.
        if (auto e = common::MkdirAll(common::DirName(path), 0755)) {
            logging::Info("加载图形验证码默认配置失败：", e);
            return;
        }
        if (auto e = common::WriteFileAtomic(path, text.value(), 0644)) {
            logging::Info("保存图形验证码默认配置失败：", e);
            return;
        }
    }
    auto text = common::ReadFile(path);
    if (!text.ok()) {
        logging::Info("加载图形验证码默认配置失败：", text.err());
        return;
    }
    auto json = JsonDecode(text.value());
    if (!json.ok()) {
        logging::Info("加载图形验证码默认配置失败：", json.err());
        return;
    }
    // Fields the file names replace the current ones; the rest keep their values (zero when
    // no settings were in force).
    CaptchaConfig next = current ? *current : CaptchaConfig{};
    // Decoded into a copy, so a field that fails leaves the shared settings as they were.
    if (auto e = FromJson(json.value(), next)) {
        logging::Info("加载图形验证码默认配置失败：", e);
        return;
    }
    StoreSettings(next);
}

}  // namespace pl::pub
