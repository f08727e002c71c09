#pragma once
// Image captcha: a random code drawn as a PNG (TrueType text, noise and lines), handed back as
// a data URI, with the answer kept in a store under a random id.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/record_fields.h"

namespace pl::pub {

struct CaptchaColor {
    int R = 0;
    int G = 0;
    int B = 0;
    int A = 0;
    PL_RECORD(CaptchaColor, PL_FIELD(R, "R"), PL_FIELD(G, "G"), PL_FIELD(B, "B"), PL_FIELD(A, "A"))
};

// Line decorations, a bit set.
enum CaptchaLine : int { kOptionShowHollowLine = 2, kOptionShowSlimeLine = 4, kOptionShowSineLine = 8 };

// The captcha settings of ./config/code.json (keys and order as stored).
struct CaptchaConfig {
    int Height = 0;
    int Width = 0;
    int NoiseCount = 0;
    int ShowLineOptions = 0;
    int Length = 0;
    std::string Source;
    std::optional<CaptchaColor> BgColor;  // none: a random light colour
    std::optional<std::vector<std::string>> Fonts;  // kept in the file, not applied
    PL_RECORD(CaptchaConfig, PL_FIELD(Height, "Height"), PL_FIELD(Width, "Width"),
              PL_FIELD(NoiseCount, "NoiseCount"), PL_FIELD(ShowLineOptions, "ShowLineOptions"),
              PL_FIELD(Length, "Length"), PL_FIELD(Source, "Source"), PL_FIELD(BgColor, "BgColor"),
              PL_FIELD(Fonts, "Fonts"))
};

// The settings written when ./config/code.json is missing.
CaptchaConfig DefaultCaptchaConfig();

// Where issued answers are kept until checked.
class CaptchaStore {
public:
    virtual ~CaptchaStore() = default;
    virtual Err Set(const std::string& id, const std::string& value) = 0;
    // The answer, or empty when unknown or expired; `clear` forgets it.
    virtual std::string Get(const std::string& id, bool clear) = 0;
    // True when the answer matches exactly; `clear` forgets it either way.
    virtual bool Verify(const std::string& id, const std::string& answer, bool clear) = 0;
};

// A memory store: entries expire after `expiration`; expired ones are collected after every
// `collect_num` additions.
std::shared_ptr<CaptchaStore> NewMemoryCaptchaStore(int collect_num = 20000,
                                                    std::chrono::seconds expiration = std::chrono::seconds(180));

struct CaptchaCode {
    std::string id;
    std::string image;  // "data:image/png;base64,..."
};

// Draws one captcha. No settings: the process-wide ones (error "生成验证码失败" when there are
// none); no store: a new memory store (180 s, 20000). The answer goes into the store under id.
Result<CaptchaCode> CreatStringCode(const CaptchaConfig* settings = nullptr,
                                    std::shared_ptr<CaptchaStore> store = nullptr);

// Draws `code` with the settings as PNG bytes (the font path from CaptchaFontPath()).
Result<std::string> DrawCaptchaPng(const CaptchaConfig& settings, const std::string& code);

// The TrueType font for captchas: the setting PALISOR_CAPTCHA_FONT, else DejaVu Sans.
std::string CaptchaFontPath();

// Start-up: reads ./config/code.json into the process-wide settings, writing the defaults
// when the file is missing. Failures are logged; the settings may then stay absent.
void LoadCaptchaConfig();
std::optional<CaptchaConfig> CaptchaSettings();
void SetCaptchaSettingsForTest(std::optional<CaptchaConfig> settings);

}  // namespace pl::pub
