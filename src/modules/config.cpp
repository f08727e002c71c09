/*
 * Answers the panel's settings routes by loading a JSON file under ./config, checking the request,
 * changing a few keys and writing the whole object back. Most setters carry their state in a
 * Frame: once its reply is set, the later loading steps do nothing, so the first failure is the
 * one answered. Finish closes many of them with the write, the log row and the success text.
 * Changing the certificate, the port or two-factor login also restarts the process, after the new
 * files are in place. On a cluster master the certificate change goes on in a background task,
 * which resolves the reply later.
 */
#include "modules/config.h"

#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <set>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/http_types.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/server.h"
#include "core/server_ip.h"
#include "core/tasks.h"
#include "core/settings.h"
#include "modules/action_params.h"
#include "public/checks.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/files.h"
#include "public/db_helpers.h"
#include "public/html_unescape.h"
#include "public/http.h"
#include "public/http_post_by_token.h"
#include "public/process_control.h"
#include "public/shell.h"
#include "public/two_factor.h"
#include "public/validate/validate.h"
#include "public/vendor.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// The JSON paths go to Rconfigfile and Wconfigfile as they stand; the logo, certificate, key and
// port paths pass through common::AbsPath before a file is touched.
constexpr std::string_view kSysConfig = "./config/sysconfig.json";
constexpr std::string_view kTwoAuthFile = "./config/two_auth.json";
constexpr std::string_view kBasicAuthFile = "./config/basic_auth.json";
constexpr std::string_view kPortFile = "./data/.server-port";
constexpr std::string_view kLogoFile = "./config/logo.txt";
constexpr std::string_view kCertFile = "./ssl/certificate.pem";
constexpr std::string_view kKeyFile = "./ssl/privateKey.pem";
// Also the answer for a title, logo or page text that is not a JSON string, not for switches
// alone.
constexpr const char* kBadSwitch = "参数不合法!";

std::string BlockPage() { return common::HostPath("/www/palisor/nginx/conf.d/waf/html/black.html"); }

// The words put in place of "%s" in log rows and replies.
const char* OnOff(bool on) { return on ? "开启" : "关闭"; }

// The template with its "%s" replaced by the value.
std::string Fmt(std::string_view tmpl, std::string_view value) {
    // Only the first "%s" is replaced and the inserted value is not searched again, so a title
    // that itself holds "%s" stays as typed. A template without "%s" comes back unchanged, which
    // is how several switches give one reply for both positions.
    std::string out(tmpl);
    if (auto p = out.find("%s"); p != std::string::npos) out.replace(p, 2, value);
    return out;
}

// Everything a setter starts from; `reply` is set when it must end with that reply.
struct Frame {
    Json params;
    // Stays 0 until TakeUid has succeeded; log rows are written under this id.
    int64_t uid = 0;
    // The whole object of one settings file. It is written back whole, so keys a setter does not
    // touch keep the values they were read with.
    Json cfg;
    ResponsePtr reply;
};

// Starts a fresh Frame; a request that cannot be parsed leaves params empty and puts the error in
// reply.
Frame Params(core::Request& r) {
    Frame f;
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) f.reply = Fail(p.err());
    else f.params = std::move(*p);
    return f;
}

// Leaves a Frame that already has a reply alone, so steps can be chained without a test between
// them. The caller tests reply once, before using uid or cfg.
void TakeUid(core::Request& r, Frame& f) {
    if (f.reply) return;
    auto token = jwt::ParseTokenWithRequest(r);
    if (!token.ok()) f.reply = Fail(token.err());
    else f.uid = token->Uid();
}

// Must come before any change to cfg, since it replaces the whole object.
void ReadFileInto(std::string_view path, Frame& f) {
    if (f.reply) return;
    auto cfg = core::Rconfigfile(path);
    if (!cfg.ok()) f.reply = Fail(cfg.err());
    else f.cfg = std::move(*cfg);
}

// Parameters, caller and the settings object, in that order.
Frame Setter(core::Request& r, std::string_view file = kSysConfig) {
    // A bad request is answered before a bad token, and the settings file is read only when both
    // are in order.
    Frame f = Params(r);
    TakeUid(r, f);
    ReadFileInto(file, f);
    return f;
}

// Writes the object and the log row, then answers the text.
ResponsePtr Finish(Frame& f, std::string_view file, const std::string& log_text, const std::string& reply) {
    // The log row follows the write, so a change that failed to reach the file is not logged as
    // made.
    if (auto e = core::Wconfigfile(file, f.cfg)) return Fail(e);
    (void)pub::WriteOptLog(log_text, 0, f.uid);
    return Success(reply);
}

// kAbsent is kept apart from kOff so that leaving a parameter out does not turn a setting off.
enum class Switch { kAbsent, kOff, kOn, kBad };
// 0 gives kOff and 1 gives kOn. Another number, such as 2, ends as kBad whether the reader refuses
// it or the last line does.
Switch SwitchOf(const Json& params, const char* key) {
    if (!params.contains(key)) return Switch::kAbsent;
    // Any other kind is refused, never read as off.
    ParamReader in(params);
    const int64_t v = in.Switch(key);
    if (in.bad()) return Switch::kBad;
    return v == 0 ? Switch::kOff : v == 1 ? Switch::kOn : Switch::kBad;
}

// The request's name and the stored key may differ: Setntp reads "open" and stores "ntptime",
// SetHelp reads "open" and stores "worker". A non-null missing makes the parameter required, and
// that is checked before the token.
ResponsePtr SwitchRoute(core::Request& r, const char* param, const char* key, const char* log_tmpl,
                        const char* reply, const char* missing = nullptr) {
    Frame f = Params(r);
    if (!f.reply && missing && !f.params.contains(param)) return Fail(missing);
    TakeUid(r, f);
    ReadFileInto(kSysConfig, f);
    if (f.reply) return f.reply;
    const Switch s = SwitchOf(f.params, param);
    if (s == Switch::kBad) return Fail(kBadSwitch);
    // An absent parameter leaves the stored key untouched, though the file is still written.
    if (s != Switch::kAbsent) f.cfg[key] = s == Switch::kOn;
    const char* word = OnOff(s == Switch::kOn);
    return Finish(f, kSysConfig, Fmt(log_tmpl, word), Fmt(reply, word));
}

// A whole number from least to most; one above most is refused with its own text.
ResponsePtr NumberRoute(core::Request& r, const char* key, int64_t least, int64_t most, const char* missing,
                        const char* bad, const std::string& too_large, const char* text) {
    Frame f = Setter(r);
    if (f.reply) return f.reply;
    if (!f.params.contains(key)) return Fail(missing);
    ParamReader in(f.params);
    // The read comes first because in.bad() reports on it. A number such as 1e30 that does not fit
    // gets the too-large text, while -1e30 falls through to the bad text.
    const int64_t v = in.Int(key);
    const Json& given = f.params[key];
    // A number beyond 64 bits is too large too, not a value of the wrong kind.
    if (in.bad() && given.is_number() && given.get<double>() > 0) return Fail(too_large);
    // least and most are both allowed values: with a least of 0, as SetPwdExpire passes, 0 is
    // stored and -1 is refused.
    if (in.bad() || v < least) return Fail(bad);
    if (v > most) return Fail(too_large);
    f.cfg[key] = v;
    return Finish(f, kSysConfig, text, text);
}

// The text of a parameter that must be text; nullopt for another JSON type.
std::optional<std::string> TextParam(const Json& params, const char* key) {
    // An absent key and a value of another type both give nullopt. Callers with a separate text
    // for a missing parameter test contains first, as SetTitle does.
    if (!params.contains(key) || !params[key].is_string()) return std::nullopt;
    return params[key].get<std::string>();
}

// Creates an empty logo file when there is none, so a panel without a logo reads as empty text and
// not as an error.
Result<std::string> ReadLogo() {
    const std::string path = common::AbsPath(kLogoFile);
    if (!common::PathExists(path))
        if (auto e = common::WriteFileAtomic(path, "", 0644)) return e;
    return common::ReadFile(path);
}

// Replaces every match, the replacement built from the match's groups and put in literally.
std::string ReplaceAll(const std::string& text, const re2::RE2& re,
                       const std::function<std::string(const std::vector<re2::StringPiece>&)>& fn) {
    // Group 0 is the whole match, hence one more than the pattern's own groups.
    const int n = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
    std::string out;
    size_t pos = 0;
    // pos may equal the length so that a pattern able to match nothing still gets its turn at the
    // very end.
    while (pos <= text.size() &&
           re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
        // The groups point into text itself, so subtracting the two pointers gives the offset.
        // This holds only while text is neither copied nor changed inside the loop.
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        // With "aXbX" and X replaced by "-", the first round appends "a" and "-" and sets pos to
        // 2, the second appends "b" and "-" and sets pos to 4, and the next match fails, giving
        // "a-b-".
        out.append(text, pos, start - pos);
        out += fn(groups);
        // An empty match does not move forward by itself: one character is copied and skipped, or
        // the loop would match at the same place for ever.
        if (end == start) {
            if (start < text.size()) out += text[start];
            pos = start + 1;
        } else {
            pos = end;
        }
    }
    // After an empty match at the end pos is one past the length, and append would throw for such
    // a position.
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

// The text ends in the numeric offset and the zone name, such as "+0800 CST". localtime_r fills
// the local tm, where localtime would share one buffer between threads.
std::string LocalSystemDate() {
    const std::time_t now = static_cast<std::time_t>(clock::Unix());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[96];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return buf;
}

// OpenSSL reports success with 1 alone, so every other result is an error and the buffer must then
// not be used. The bytes are raw and may include zeros, so they need encoding before they go into
// JSON.
Err RandomBytes(std::string& out, size_t n) {
    out.resize(n);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return Err("random bytes unavailable");
    return {};
}

// Escaping of one path segment of the key URI.
std::string PathSegmentEscape(std::string_view text) {
    // QueryEscape writes a space as "+", which in a path would mean a plus sign. A plus in the
    // input is already "%2B" by then, so each "+" left here stands for a space.
    std::string q = core::QueryEscape(text);
    std::string out;
    for (char c : q) out += c == '+' ? std::string("%20") : std::string(1, c);
    return out;
}

}  // namespace

// ---- panel settings ----

ResponsePtr Config::GetConfig(core::Request& r) {
    // The values filled in below go into the answer only; the file is not written. cfg refers to
    // f.cfg and is moved into the answer, so it must be complete before that.
    Frame f;
    ReadFileInto(kSysConfig, f);
    TakeUid(r, f);
    if (f.reply) return f.reply;
    Json& cfg = f.cfg;
    cfg["cur_time"] = clock::Unix();
    // A key that is missing or null counts as switched on; a stored false is kept.
    if (!cfg.contains("worker") || cfg["worker"].is_null()) cfg["worker"] = true;
    if (!cfg.contains("warning_open") || cfg["warning_open"].is_null()) cfg["warning_open"] = true;
    if (!cfg.contains("interceptPage") || cfg["interceptPage"].is_null()) cfg["interceptPage"] = kDefaultInterceptDescription;
    // SetInterceptPage stores the text as it arrived, possibly with HTML entities, so they are
    // turned back into characters for display.
    if (cfg["interceptPage"].is_string()) cfg["interceptPage"] = pub::HtmlUnescape(cfg["interceptPage"].get<std::string>());
    int64_t updated = 0;
    auto row = pub::S("users").Field({"pwd_update_time"}).Where("id", f.uid).Find();
    if (!row.ok()) {
        // The password's end would be shown as long past.
        logging::Info("获取用户信息失败：", row.err());
        return Fail("获取用户信息失败：" + row.err().Error());
    }
    if (row->is_object()) updated = pub::InterfaceToInt64(row->value("pwd_update_time", Json()));
    // Days to seconds: a limit of 90 days adds 7,776,000 to the time of the last password change.
    cfg["password_expire_time"] = updated + core::PasswordExpireDays(cfg) * 86400;

    auto two = core::Rconfigfile(kTwoAuthFile);
    if (!two.ok()) return Fail(two.err());
    auto basic = core::Rconfigfile(kBasicAuthFile);
    if (!basic.ok()) return Fail(basic.err());
    Json out = JsonRecord();
    out["config"] = std::move(cfg);
    out["port"] = core::GetServerPort();
    // Only the flag is taken from the two-factor file; its key and QR address are not part of this
    // answer.
    out["two_step_auth"] = pub::InterfaceToBool(two->value("open", Json()));
    out["basic_auth"] = std::move(*basic);
    out["systemdate"] = LocalSystemDate();
    // The panel shows its cluster pages only on a master, whose node routes exist only there.
    out["cluster_state"] = cluster_core::ClusterState();
    return Success(out);
}

// Only stores the flag; the log row tells on from off, while the reply is the same for both.
ResponsePtr Config::Setntp(core::Request& r) {
    return SwitchRoute(r, "open", "ntptime", "%s时间同步设置", "时间同步设置成功");
}
ResponsePtr Config::SetPwd(core::Request& r) {
    return SwitchRoute(r, "password_complexity", "password_complexity", "%s密码复杂度验证", "密码复杂度验证设置成功");
}
// Stored under "worker", which GetConfig reports as true until it has been set.
ResponsePtr Config::SetHelp(core::Request& r) {
    return SwitchRoute(r, "open", "worker", "%s在线客服设置成功", "在线客服设置成功");
}
// The one switch here that must be present, and whose reply names the new position.
ResponsePtr Config::SetWarningOpen(core::Request& r) {
    return SwitchRoute(r, "warning_open", "warning_open", "告警%s成功", "全局告警已%s", "缺少参数warning_open!");
}
ResponsePtr Config::SetTimeout(core::Request& r) {
    // Below a minute every new token would be expired when issued.
    return NumberRoute(r, "session_timeout", 1, jwt::kMaxTtlMinutes, "会话超时时间不能为空", "会话超时时间不合法!",
                       language::Format("会话超时时间最长为%d分钟（30天）", jwt::kMaxTtlMinutes), "会话超时时间设置成功");
}
// Unlike the session timeout, 0 is accepted here.
ResponsePtr Config::SetPwdExpire(core::Request& r) {
    return NumberRoute(r, "password_expire", 0, core::kMaxPasswordExpireDays, "缺少参数password_expire!",
                       "密码过期时间不合法!", language::Format("密码过期时间最长为%d天（5年）", core::kMaxPasswordExpireDays),
                       "密码过期时间设置成功");
}

ResponsePtr Config::SyncDate(core::Request& r) {
    // The vendor's answer is the unix time itself; the clock is set in UTC from it, so the
    // host's time zone cannot shift it.
    const std::string url = pub::VendorTimeUrl("/api/index/get_time");
    // A missing endpoint is turned into a failed result, so it takes the same path and gives the
    // same reply as a failed request.
    auto body = url.empty() ? Result<std::string>(Err("no time endpoint")) : pub::HttpGet(url, 6);
    int64_t t = 0;
    // The order matters: the body is read only after ok(), and its first character only after the
    // empty test. A leading plus or space is refused even where the parser would accept it.
    if (!body.ok() || !common::ParseInt64(*body, t) || body->empty() || (*body)[0] == '+' || (*body)[0] == ' ')
        return Fail("连接时间服务器失败!");
    if (auto e = pub::Process().SetClock(t)) {
        logging::Info("设置服务器时间失败：", e);
        return Fail("设置服务器时间失败!");
    }
    (void)pub::WriteOptLog("同步服务器时间成功!", 0, pub::GetUid(r));
    return Success("同步服务器时间成功!");
}

// Reads no token, because the login page asks for this before there is a caller.
ResponsePtr Config::Title(core::Request&) {
    auto cfg = core::Rconfigfile(kSysConfig);
    if (!cfg.ok()) return Fail(cfg.err());
    auto logo = ReadLogo();
    if (!logo.ok()) return Fail(logo.err());
    Json out = JsonRecord();
    out["title"] = cfg->contains("title") ? (*cfg)["title"] : Json("Palisor");
    out["logo"] = *logo;
    // The login page speaks the panel's language before anybody is logged in.
    out["language"] = core::Language() == "EN" ? "EN" : "CN";
    return Success(out);
}

// Both parameters must be present and be text, so changing the title alone means sending the
// current logo again. The size limit works on the encoded length times 0.7: 146285 characters give
// 102399.5 and pass, 146286 give 102400.2 and are refused.
ResponsePtr Config::SetTitle(core::Request& r) {
    Frame f = Params(r);
    if (f.reply) return f.reply;
    if (!f.params.contains("title")) return Fail("缺少参数title!");
    if (!f.params.contains("logo")) return Fail("缺少参数logo!");
    auto title = TextParam(f.params, "title");
    auto logo = TextParam(f.params, "logo");
    if (!title || !logo) return Fail(kBadSwitch);
    TakeUid(r, f);
    ReadFileInto(kSysConfig, f);
    if (f.reply) return f.reply;
    f.cfg["title"] = *title;
    // The content read is not used. The call makes sure the logo file exists and can be read
    // before it is replaced.
    if (auto cur = ReadLogo(); !cur.ok()) return Fail(cur.err());
    // The logo arrives as Base64 text: 100 KB of image.
    if (static_cast<double>(logo->size()) * 0.7 > 102400) return Fail("logo文件大小不能超过100KB");
    // The logo goes first: if its write fails, the stored title stays as it was.
    if (auto e = pub::WriteFile(common::AbsPath(kLogoFile), *logo)) return Fail(e);
    return Finish(f, kSysConfig, Fmt("企业名【%s】设置成功", *title), "设置成功");
}

// Keeps the description in two places: as received in the settings, and unescaped inside the block
// page. With type "logo" the page's image is replaced by the stored logo as well.
ResponsePtr Config::SetInterceptPage(core::Request& r) {
    Frame f = Params(r);
    if (f.reply) return f.reply;
    if (!f.params.contains("data")) return Fail("缺少参数data!");
    auto data = TextParam(f.params, "data");
    if (!data) return Fail(kBadSwitch);
    TakeUid(r, f);
    if (f.reply) return f.reply;
    auto page_read = pub::ReadFileBytes(BlockPage());
    std::string page = page_read.ok() ? *page_read : std::string();
    if (TextParam(f.params, "type").value_or("") == "logo") {
        auto logo = ReadLogo();
        if (!logo.ok()) return Fail(logo.err());
        // Group 1 keeps everything up to the opening quote of the address. The closing quote is
        // outside the match and so survives the replacement.
        static const re2::RE2 image(R"((<image[^>]+?xlink:href=")[^"]+)");
        page = ReplaceAll(page, image, [&](const auto& g) { return std::string(g[1]) + *logo; });
        page = pub::HtmlUnescape(page);
    }
    // (?s) lets the old text span several lines, and the lazy .*? stops at the first closing tag,
    // so the rest of the page is not swallowed. Both tags are captured and put back around the new
    // text.
    static const re2::RE2 desc(R"((?s)(<div class="desc">).*?(</div>))");
    const std::string text = pub::HtmlUnescape(*data);
    page = ReplaceAll(page, desc, [&](const auto& g) { return std::string(g[1]) + text + std::string(g[2]); });
    // Loaded only now, right before the change, so the object is not held while the page is being
    // rebuilt.
    ReadFileInto(kSysConfig, f);
    if (f.reply) return f.reply;
    f.cfg["interceptPage"] = *data;
    // The settings go first and a failure here ends the route with the page untouched; a page that
    // cannot be written is only logged.
    if (auto e = core::Wconfigfile(kSysConfig, f.cfg)) return Fail(e);
    if (auto e = pub::WriteFile(BlockPage(), page)) logging::Info("写入拦截页失败：", e);
    (void)pub::WriteOptLog("拦截页说明设置成功", 0, f.uid);
    (void)pub::HttpPostByToken(settings::EngineUrl() + "/updateinfo?types=config", 2);
    return Success("设置成功");
}

// Filled through the PL_RECORD list, so a new parameter needs both a member and a PL_FIELD entry.
struct LanguageParam {
    std::string lan;
    PL_RECORD(LanguageParam, PL_FIELD(lan, "lan"))
};

// The value must match exactly: "en" is refused. It needs no caller id, as no log row is written.
ResponsePtr Config::SetLanguage(core::Request& r) {
    LanguageParam in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.lan.empty()) return Fail("语言类型不能为空");
    if (in.lan != "CN" && in.lan != "EN") return Fail("无效的语言类型 " + in.lan);
    auto cfg = core::Rconfigfile(kSysConfig);
    if (!cfg.ok()) return Fail(cfg.err());
    (*cfg)["language"] = in.lan;
    if (auto e = core::Wconfigfile(kSysConfig, *cfg)) return Fail(e);
    return Success("操作成功");
}

// ---- console access ----

ResponsePtr Config::SetCert(core::Request& r) {
    // The work runs in stages: write the pair under temporary names, check it, tell the nodes on a
    // master, then rename both files into place and restart.
    Frame f = Params(r);
    TakeUid(r, f);
    if (f.reply) return f.reply;
    if (!f.params.contains("certContent")) return Fail("请输入证书内容");
    if (!f.params.contains("keyContent")) return Fail("请输入证书私钥");
    auto cert = TextParam(f.params, "certContent");
    auto key = TextParam(f.params, "keyContent");
    if (!cert) return Fail("请输入证书内容");
    if (!key) return Fail("请输入证书私钥");
    // One change at a time: the pair waits under fixed names while the nodes are told.
    static std::atomic<bool> busy{false};
    // exchange sets the flag and returns its old value in one step, so of two requests arriving
    // together only one goes on.
    if (busy.exchange(true)) return Fail("证书正在更换中，请稍后再试");
    // Clears the flag on every return below. kept hands that duty to the background task, which
    // outlives this function.
    struct Release {
        std::atomic<bool>& flag;
        bool kept = false;
        ~Release() {
            if (!kept) flag.store(false);
        }
    } release{busy};
    // The pair is loaded as the server will load it before anything replaces the files in use,
    // so a bad upload cannot lock the administrator out.
    const std::string cert_file = common::AbsPath(kCertFile), key_file = common::AbsPath(kKeyFile);
    // The temporary names lie beside the final ones, so the rename stays within one directory and
    // replaces each file in a single step.
    const std::string cert_new = cert_file + ".new", key_new = key_file + ".new";
    // Captures the names by value because the background task may call it after this function has
    // returned. Removing a file that is not there does no harm.
    auto drop = [cert_new, key_new] {
        std::remove(cert_new.c_str());
        std::remove(key_new.c_str());
    };
    // The comma runs drop() first and then returns the failure, so no half-written pair is left
    // behind. The key is written readable by its owner only.
    if (auto e = common::WriteFileAtomic(cert_new, *cert, 0644)) return drop(), Fail(e);
    if (auto e = common::WriteFileAtomic(key_new, *key, 0600)) return drop(), Fail(e);
    if (auto e = core::CheckCertificateFiles(cert_new, key_new)) {
        drop();
        logging::Info("证书校验失败：", e);
        return Fail("证书或私钥无效，或二者不匹配");
    }
    const int64_t uid = f.uid;
    // Copies everything it uses, for the same reason as drop: on a master it runs in the
    // background task.
    auto swap = [=]() -> Err {
        if (std::rename(key_new.c_str(), key_file.c_str()) != 0 || std::rename(cert_new.c_str(), cert_file.c_str()) != 0) {
            // The error is taken before drop(), whose remove calls could overwrite errno.
            const Err e = Err::FromErrno("rename");
            drop();
            return e;
        }
        (void)pub::WriteOptLog("证书设置成功", 0, uid);
        pub::Process().RestartSelf();
        return {};
    };
    // Only state 1, a cluster master, has nodes to tell; in other states the pair is swapped at
    // once and the request is answered directly.
    if (cluster_core::ClusterState() != 1) {
        if (Err e = swap()) return Fail(e);
        return Success("证书设置成功");
    }

    // The nodes pin this certificate: they learn the new pin over the link they trust now, and
    // only then does the master switch. Telling them may take a while: no worker waits for it.
    auto pin = pub::CertificateFileSha256(cert_new);
    // The old pair is still in use here, so dropping the new files undoes the whole attempt, and
    // release clears the flag.
    if (!pin) {
        drop();
        return Fail(pin.err());
    }
    auto async = core::NewAsyncResponse();
    auto reply = async->SharedReply();
    // Set just before the task starts. Otherwise the flag would be cleared on return, and a second
    // upload could overwrite the temporary files while the nodes are being told.
    release.kept = true;
    core::RecoveryGo([reply, swap, drop, pin = *pin] {
        ResponsePtr out = Fail("证书设置失败");
        try {
            // An error means the change is given up and the old pair stays. Otherwise the result
            // lists the nodes that did not confirm, and the swap goes ahead even if that list is
            // not empty.
            auto unconfirmed = cluster_core::ToolsSingleton().CarryNextPin(pin);
            if (!unconfirmed) {
                drop();
                out = Fail("证书设置失败：无法通知节点：" + unconfirmed.err().Error());
            } else if (Err e = swap()) {
                out = Fail(e);
            } else if (unconfirmed->empty()) {
                out = Success("证书设置成功");
            } else {
                std::string names;
                for (const auto& n : *unconfirmed) names += (names.empty() ? "" : "、") + n;
                out = Success("证书设置成功；以下节点未确认新证书，将无法再连接主控：" + names +
                              "。请在节点管理中为其重新生成安装命令，并在该节点上重新执行安装");
            }
        } catch (...) {
            // Nothing may escape the task: the flag would stay set, refusing later changes until a
            // restart, and the waiting request would get no answer.
            logging::Error("更换证书失败：", CurrentPanicTrace());
            drop();  // after a swap the new names are gone already
        }
        // Reached on success, failure and exception alike, and cleared before the answer goes out,
        // so a client that tries again at once is not told to wait.
        busy.store(false);
        reply->Resolve(out);
    });
    return async;
}

ResponsePtr Config::GetCert(core::Request&) {
    auto cert = pub::ReadFileBytes(common::AbsPath(kCertFile));
    if (!cert.ok()) return Fail(cert.err());
    // Read only to report a key file that cannot be read; its content is not sent.
    auto key = pub::ReadFileBytes(common::AbsPath(kKeyFile));
    if (!key.ok()) return Fail(key.err());
    Json out = JsonRecord();
    out["cert_pem"] = *cert;
    out["key_pem"] = "";  // the key never leaves the console
    return Success(out);
}

ResponsePtr Config::SetPort(core::Request& r) {
    Frame f = Params(r);
    TakeUid(r, f);
    if (f.reply) return f.reply;
    if (!f.params.contains("port")) return Fail("请输入端口");
    // The range is tested on the 64-bit value before it is narrowed to int below, so a huge number
    // cannot wrap round into a valid port.
    const int64_t port = pub::InterfaceToInt(f.params["port"]);
    if (port < 1 || port > 65535) return Fail("端口范围为1-65535");
    if (!pub::CheckPort(static_cast<int>(port))) return Fail("端口已被占用,请重新设置");
    const std::string text = std::to_string(port);
    (void)pub::Process().AllowPort(text);
    const std::string file = common::AbsPath(kPortFile);
    auto old = pub::ReadFileBytes(file);
    if (!old.ok()) return Fail(old.err());
    // The file may end in a line break; without trimming, "8080" and a stored "8080" plus newline
    // would count as different ports.
    std::string previous = *old;
    while (!previous.empty() && (previous.back() == '\n' || previous.back() == '\r')) previous.pop_back();
    // Skipped when the port is unchanged, or the rule just allowed above would be deleted again.
    if (previous != text) (void)pub::Process().DeletePort(previous);
    if (auto e = common::WriteFileAtomic(file, text, 0644)) return Fail(e);
    (void)pub::WriteOptLog("端口设置成功", 0, f.uid);
    // Comes after the port file is written, so the restarted process finds the new number.
    pub::Process().RestartSelf();
    return Success("端口设置成功");
}

// Replaces the whole list: empty text stores an empty one, and a single refused entry leaves the
// stored list as it was.
ResponsePtr Config::SetIp(core::Request& r) {
    Frame f = Setter(r);
    if (f.reply) return f.reply;
    auto text = TextParam(f.params, "accept_ip");
    if (!text) return Fail("IP格式不合法");
    Json list = Json::array();
    if (!text->empty()) {
        std::set<std::string> seen;
        size_t start = 0;
        // For "a, b,a" start runs through 0, 2, 5 and then 7, which is past the length of 6. The
        // test includes the length itself, so a trailing comma yields an empty last entry that is
        // checked like the others.
        while (start <= text->size()) {
            size_t end = text->find(',', start);
            if (end == std::string::npos) end = text->size();
            const std::string ip = common::TrimSpace(std::string_view(*text).substr(start, end - start));
            // The panel is told which address of its list was refused.
            if (!pub::IsIpAddr(ip)) return Fail("IP格式不合法")->SetFullRefusal("IP格式不合法：" + ip);
            // insert reports true only for the first occurrence, so duplicates are dropped while
            // the order given is kept.
            if (seen.insert(ip).second) list.push_back(ip);
            start = end + 1;
        }
    }
    f.cfg["accept_ip"] = std::move(list);
    return Finish(f, kSysConfig, "授权IP设置成功", "授权IP设置成功");
}

// An absent parameter keeps the stored domain, while empty text clears it without a format check.
ResponsePtr Config::SetDomain(core::Request& r) {
    Frame f = Setter(r);
    if (f.reply) return f.reply;
    if (f.params.contains("accept_domain")) {
        auto domain = TextParam(f.params, "accept_domain");
        if (!domain || (!domain->empty() && !validate::IsHost(*domain))) return Fail("域名格式不合法");
        f.cfg["accept_domain"] = *domain;
    }
    return Finish(f, kSysConfig, "域名设置成功", "绑定域名设置成功");
}

// Here an absent parameter clears the stored path, whereas empty text is refused as too short.
ResponsePtr Config::SetAdminPath(core::Request& r) {
    Frame f = Setter(r);
    if (f.reply) return f.reply;
    std::string stored;
    if (f.params.contains("admin_path")) {
        auto path = TextParam(f.params, "admin_path");
        if (!path) return Fail("安全入口格式不正确!");
        if (path->size() < 8) return Fail("安全入口最小八位");
        if (!validate::Match("admin_path", *path)) return Fail("安全入口格式不正确!");
        // The length is checked without the slash: the eight letters "abcdefgh" are stored as
        // "/abcdefgh".
        stored = "/" + *path;
    }
    f.cfg["admin_path"] = stored;
    return Finish(f, kSysConfig, "安全入口设置成功", "安全入口设置成功");
}

ResponsePtr Config::SetBasicAuth(core::Request& r) {
    Frame f = Setter(r, kBasicAuthFile);
    if (f.reply) return f.reply;
    const Switch s = SwitchOf(f.params, "open");
    if (s == Switch::kBad) return Fail(kBadSwitch);
    // Missing, non-text and blank credentials all become empty text and are refused, so each
    // switching-on must supply both.
    if (s == Switch::kOn) {
        const std::string user = common::TrimSpace(TextParam(f.params, "basic_user").value_or(""));
        const std::string pwd = common::TrimSpace(TextParam(f.params, "basic_pwd").value_or(""));
        if (user.empty()) return Fail("用户名不能为空");
        if (pwd.empty()) return Fail("密码不能为空");
        f.cfg["open"] = true;
        f.cfg["basic_user"] = pub::StringMd5(user);
        f.cfg["basic_pwd"] = pub::StringMd5(pwd);
    } else if (s == Switch::kOff) {
        // Only the flag changes; the stored user and password digests stay in the file.
        f.cfg["open"] = false;
    }
    // Owner-only: the digests stand for the credentials.
    (void)chmod(common::AbsPath(kBasicAuthFile).c_str(), 0600);
    return Finish(f, kBasicAuthFile, Fmt("%sBasicAuth设置", OnOff(s == Switch::kOn)), "BasicAuth设置成功");
}

// The defaults have a meaning in SetTwoAuth: open 0 switches the check off, and an empty
// secret_key asks for a generated one.
struct TwoAuthParam {
    int64_t open = 0;
    std::string secret_key;
    PL_RECORD(TwoAuthParam, PL_FIELD(open, "open"), PL_FIELD(secret_key, "secret_key"))
};

ResponsePtr Config::SetTwoAuth(core::Request& r) {
    TwoAuthParam in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    Frame f;
    TakeUid(r, f);
    ReadFileInto(kTwoAuthFile, f);
    if (f.reply) return f.reply;
    if (in.open == 1) {
        std::string secret = in.secret_key;
        // A given secret shorter than 16 bytes is replaced, not refused. The 20 random bytes are
        // 160 bits, which make 32 Base32 characters without padding.
        if (secret.size() < 16)
            if (auto e = RandomBytes(secret, 20)) return Fail(e);
        // The issuer carries the public address, or the local one when the public address is only
        // the loopback.
        auto [pub_ip, local_ip] = core::GetServerIp();
        const std::string issuer = "PLWAF--" + (pub_ip == "127.0.0.1" ? local_ip : pub_ip);
        // A new name at each switching-on, so an authenticator app shows it as a separate entry
        // from an earlier one.
        const std::string account = pub::RandomStr(8);
        const std::string b32 = pub::Base32Encode(secret);
        if (b32.empty()) return Fail("生成动态口令密钥失败");
        f.cfg["open"] = true;
        f.cfg["username"] = account;
        f.cfg["secret_key"] = b32;
        // The issuer appears twice with different escaping, once in the path label and once in the
        // query. Algorithm, digits and period must agree with what pub::ValidateTotp computes, or
        // the app's codes would be refused.
        f.cfg["qrcode_url"] = "otpauth://totp/" + PathSegmentEscape(issuer) + ":" + PathSegmentEscape(account) +
                              "?algorithm=SHA1&digits=6&issuer=" + core::QueryEscape(issuer) +
                              "&period=30&secret=" + b32;
    } else if (in.open == 0) {
        // The key and QR address stay in the file, but the next switching-on replaces them.
        f.cfg["open"] = false;
    } else {
        return Fail(kBadSwitch);
    }
    (void)chmod(common::AbsPath(kTwoAuthFile).c_str(), 0600);
    // The write must come before the restart, so that the new process reads the changed file.
    if (auto e = core::Wconfigfile(kTwoAuthFile, f.cfg)) return Fail(e);
    pub::Process().RestartSelf();
    (void)pub::WriteOptLog(Fmt("%s动态口令认证设置", OnOff(in.open == 1)), 0, f.uid);
    return Success("动态口令认证设置成功");
}

// Tests a code against the stored key and changes nothing.
ResponsePtr Config::CheckTwoAuth(core::Request& r) {
    Frame f = Params(r);
    ReadFileInto(kTwoAuthFile, f);
    if (f.reply) return f.reply;
    // Compared with the JSON value true itself, so a missing key or a number 1 counts as off.
    if (f.cfg.value("open", Json()) != true) return Fail("动态口令认证未开启");
    ParamReader in(f.params);
    const std::string code = in.Text("passcode");
    if (in.bad()) return in.Refuse();
    auto ok = pub::ValidateTotp(code, pub::InterfaceToString(f.cfg.value("secret_key", Json())), clock::Unix());
    if (!ok.ok()) return Fail(ok.err());
    // A wrong code is a plain refusal, kept apart from an error in the check itself, which is
    // answered with its own text above.
    return *ok ? Success("认证成功") : Fail("认证失败");
}

ResponsePtr Config::GetTwoAuth(core::Request&) {
    auto cfg = core::Rconfigfile(kTwoAuthFile);
    if (!cfg.ok()) return Fail(cfg.err());
    return Success(*cfg);
}

// The instance is static because the registry is given its address and must find it alive for
// later requests. A new route needs an entry in this list as well as its method.
void RegisterConfig() {
    static Config instance;
    core::RegisterModule(
        &instance, "Config",
        {PL_METHOD(Config, GetConfig),     PL_METHOD(Config, Setntp),       PL_METHOD(Config, SetTimeout),
         PL_METHOD(Config, SetPwd),        PL_METHOD(Config, SetPwdExpire), PL_METHOD(Config, SyncDate),
         PL_METHOD(Config, SetHelp),       PL_METHOD(Config, SetTitle),     PL_METHOD(Config, Title),
         PL_METHOD(Config, SetWarningOpen), PL_METHOD(Config, SetInterceptPage), PL_METHOD(Config, SetLanguage),
         PL_METHOD(Config, SetCert),       PL_METHOD(Config, GetCert),      PL_METHOD(Config, SetPort),
         PL_METHOD(Config, SetIp),         PL_METHOD(Config, SetDomain),    PL_METHOD(Config, SetBasicAuth),
         PL_METHOD(Config, SetAdminPath),  PL_METHOD(Config, SetTwoAuth),   PL_METHOD(Config, CheckTwoAuth),
         PL_METHOD(Config, GetTwoAuth)});
}

}  // namespace pl::modules
