/*
 * Keeps one settings record per alert channel in a registry, mirrors the records to a JSON file
 * and sends messages through them. Init fills the registry, and Snapshot copies its pointers out
 * for Notifier, NotifierMap and NotifyAll. An edit runs through Apply, which builds a changed
 * copy, and then UpdateConfig, which writes the file before swapping the pointer. E-mail goes out
 * through SendMail, while the robots share one HTTP POST routine and supply their own body and
 * reply keys.
 */
#include "public/notification/notification.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/convert.h"
#include "public/http.h"
#include "public/notification/smtp.h"
#include "public/validate/validate.h"

namespace pl::notification {
namespace {

constexpr const char* kKeys[] = {"dingding", "email", "feishu", "weixin"};

// Where both locks are needed, write_mu is taken first and mu inside it; keep that order to avoid
// a deadlock.
struct Registry {
    std::mutex mu;        // guards the map
    std::mutex write_mu;  // one file write at a time, map published under it
    std::map<std::string, NotificationPtr> map;
};

// The registry is never deleted, so a thread still sending at process exit does not meet a
// destroyed mutex or map.
Registry& Reg() {
    static auto* r = new Registry();
    return *r;
}

// Every key other than the first three yields a WeiXin record, so callers must pass a known key.
NotificationPtr EmptyOf(std::string_view key) {
    if (key == "email") return std::make_shared<Email>();
    if (key == "dingding") return std::make_shared<DingDing>();
    if (key == "feishu") return std::make_shared<FeiShu>();
    return std::make_shared<WeiXin>();
}

// Copies the pointers, not the records, so callers can loop or send without holding the lock. The
// first call on an empty registry creates all four empty records.
std::map<std::string, NotificationPtr> Snapshot() {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    if (r.map.empty())
        for (const char* k : kKeys) r.map[k] = EmptyOf(k);
    return r.map;
}

// Writes the file from the map with `changed` in place of its channel, then publishes it.
Err WriteAndPublish(const NotificationPtr& changed) {
    auto& r = Reg();
    // Held from the snapshot to the publishing. Otherwise two edits of different channels could
    // both start from the old map, and the later file would lose the earlier change. Readers take
    // only mu, so they do not wait for the disk.
    std::lock_guard wl(r.write_mu);
    auto map = Snapshot();
    // A null `changed` writes the current records as they are; Init uses this to create the file.
    if (changed) map[changed->Key()] = changed;
    Json doc = Json::object();  // members in key order: dingding, email, feishu, weixin
    for (const auto& [k, v] : map) doc[k] = v->ToJson();
    auto text = JsonEncodeIndent(doc);
    if (!text.ok()) return text.err();
    // The file holds the SMTP password.
    if (auto e = common::WriteFileAtomic(common::AbsPath(kConfigFile), *text, 0600)) return e;
    // Reached only once the file is written, so a failed write leaves the old record live.
    if (changed) {
        std::lock_guard lk(r.mu);
        r.map[changed->Key()] = changed;
    }
    return {};
}

// Puts the separator between lines only: "a" and "b" with "," give "a,b", and an empty list gives
// an empty text.
std::string Joined(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

// A missing member and one that is not text both read as empty.
std::string TextMember(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? common::TrimSpace(it->get<std::string>()) : std::string();
}

bool IsEmail(const std::string& s) { return validate::Match("email", s); }

}  // namespace

// ---- message renderings ----

std::string Message::MailTitle() const {
    std::string t = common::TrimSpace(Title);
    // Only the outer "#" run goes; blanks inside it stay. "## Down ##" has b = 2 and e = 7, which
    // gives " Down ". A title of nothing but "#" becomes empty.
    const size_t b = t.find_first_not_of('#');
    if (b == std::string::npos) return {};
    const size_t e = t.find_last_not_of('#');
    return t.substr(b, e - b + 1);
}
std::string Message::MailText() const { return "<pre style=\"margin: 0;\">" + Joined(Content, "\r\n") + "</pre>"; }
std::string Message::DingDingText() const { return Title + "\r\n\r\n" + Joined(Content, "\r\n\r\n"); }
std::string Message::Text() const { return Title + "\r\n" + Joined(Content, "\r\n"); }

// ---- channel base ----

Err Notification::UpdateConfig() const {
    if (!IsConfigured()) return Err("配置不正确");
    // Publishes a copy, so later changes to the caller's object do not reach the live record.
    return WriteAndPublish(NotificationPtr(Copy()));
}

Err Notification::ClearConfig() const { return WriteAndPublish(Empty()); }

// ---- e-mail ----

bool Email::IsConfigured() const {
    const std::string e = common::TrimSpace(email), h = common::TrimSpace(host), p = common::TrimSpace(port),
                      pw = common::TrimSpace(password);
    return !e.empty() && !h.empty() && !p.empty() && !pw.empty() && validate::IsPort(p) && validate::IsHost(h) &&
           IsEmail(e);
}

std::string Email::MailMessage(const Message& m) const {
    // The empty line ends the mail headers. The body is the HTML of MailText, hence the text/html
    // type.
    return "From: " + email + "\r\nTo: " + Joined(receivers, ",") + "\r\nSubject: " + m.MailTitle() +
           "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + m.MailText() + "\r\n";
}

Err Email::Notify(const Message& m) const {
    MailEnvelope mail;
    mail.host = host;
    mail.port = port;
    mail.user = email;
    mail.password = password;
    mail.receivers = receivers;
    mail.message = MailMessage(m);
    auto e = SendMail(mail);
    // Logged here as well as returned, because NotifyAll drops the result.
    if (e) logging::Info("发送邮件通知失败：", e);
    return e;
}

Json Email::ToJson() const {
    Json j = JsonRecord();
    j["email"] = email;
    j["host"] = host;
    j["port"] = port;
    j["password"] = password;
    // Set to an array first, so that having no receivers is written as [] and not as null.
    j["receivers"] = Json::array();
    for (const auto& r : receivers) j["receivers"].push_back(r);
    return j;
}

Result<std::shared_ptr<Notification>> Email::Apply(const Json& c) const {
    static const std::pair<const char*, const char*> kRequired[] = {
        {"email", "缺少配置：发件人邮箱"},       {"host", "缺少配置：SMTP服务器主机地址"},
        {"port", "缺少配置：SMTP服务器端口号"}, {"password", "缺少配置：密码"},
        {"receivers", "缺少配置：收件人邮箱列表"},
    };
    // All five keys must be present, even if null; the first one missing in table order decides
    // the message. The c[...] lookups below rely on this.
    for (const auto& [k, text] : kRequired)
        if (!c.contains(k)) return Err(text);
    // Edits go to a copy, so a refusal halfway leaves this record untouched.
    auto next = std::make_shared<Email>(*this);
    // A null member leaves it as it was; one of another kind than text is refused.
    auto refused = [&c](const char* k, const std::string& text) -> std::optional<Err> {
        const Json& v = c[k];
        if (v.is_null() || v.is_string()) return std::nullopt;
        return Err(text + JsonDump(v));
    };
    if (auto e = refused("email", "发件人邮箱地址格式错误：")) return *e;
    if (auto e = refused("host", "SMTP服务器主机地址格式错误：")) return *e;
    if (auto e = refused("port", "SMTP服务器端口号格式错误：")) return *e;
    if (auto e = refused("password", "密码格式错误：")) return *e;
    if (c["email"].is_string()) {
        // The trimmed text is both checked and stored, so surrounding blanks do not reach the
        // record; host and port below work the same way.
        const std::string v = common::TrimSpace(c["email"].get<std::string>());
        if (!IsEmail(v)) return Err("发件人邮箱地址格式错误：" + v);
        next->email = v;
    }
    if (c["host"].is_string()) {
        const std::string v = common::TrimSpace(c["host"].get<std::string>());
        if (!validate::IsHost(v)) return Err("SMTP服务器主机地址格式错误：" + v);
        next->host = v;
    }
    if (c["port"].is_string()) {
        const std::string v = common::TrimSpace(c["port"].get<std::string>());
        if (!validate::IsPort(v)) return Err("SMTP服务器端口号格式错误：" + v);
        next->port = v;
    }
    // Not trimmed, since blanks may belong to a password. An empty one passes here, but
    // UpdateConfig refuses it through IsConfigured.
    if (c["password"].is_string()) next->password = c["password"].get<std::string>();
    if (!c["receivers"].is_null() && !c["receivers"].is_array()) return Err("收件人邮箱地址格式错误：" + JsonDump(c["receivers"]));
    // The new list replaces the old one as a whole, and a single bad address refuses the entire
    // update. Null keeps the old list.
    if (c["receivers"].is_array()) {
        std::vector<std::string> list;
        for (const auto& r : c["receivers"]) {
            if (!r.is_string()) return Err("收件人邮箱地址格式错误：" + JsonDump(r));
            const std::string v = common::TrimSpace(r.get<std::string>());
            if (!IsEmail(v)) return Err("收件人邮箱地址格式错误：" + v);
            list.push_back(v);
        }
        // An update cannot empty the list; ClearConfig is the way to do that.
        if (list.empty()) return Err("收件人不能为空");
        next->receivers = std::move(list);
    }
    return std::shared_ptr<Notification>(next);
}

// ---- robots ----

bool Robot::IsConfigured() const {
    const std::string u = common::TrimSpace(url);
    return !u.empty() && validate::IsUrl(u);
}

Json Robot::ToJson() const {
    Json j = JsonRecord();
    j["url"] = url;
    return j;
}

Result<std::shared_ptr<Notification>> Robot::Apply(const Json& c) const {
    if (!c.contains("url")) return Err(MissingUrl());
    // Copy is virtual, so the result keeps its concrete robot type and the cast to Robot below is
    // valid.
    auto next = Copy();
    if (!c["url"].is_null() && !c["url"].is_string()) return Err("URL格式错误：" + JsonDump(c["url"]));
    if (c["url"].is_string()) {
        const std::string v = common::TrimSpace(c["url"].get<std::string>());
        if (!validate::IsUrl(v)) return Err("URL格式错误：" + v);
        static_cast<Robot&>(*next).url = v;
    }
    return next;
}

Err Robot::Notify(const Message& m) const {
    // HTML escaping is off so that the mention tag in FeiShu's text is sent with its angle
    // brackets as written.
    auto body = JsonEncode(Body(m), JsonWriteOptions{.escape_html = false});
    if (!body.ok()) return body.err();
    auto reply = pub::HttpPostJson(common::TrimSpace(url), *body, kWebhookTimeoutSeconds);
    if (!reply.ok()) {
        logging::Info(LogPrefix(), reply.err());
        return reply.err();
    }
    // A delivered POST is not yet a success: the robot reports its own result inside the JSON
    // reply.
    auto decoded = JsonDecode(*reply);
    if (!decoded.ok() || !decoded->is_object()) {
        const Err e = decoded.ok() ? Err("json: reply is not an object") : decoded.err();
        logging::Info(LogPrefix(), e);
        return e;
    }
    const Json& r = *decoded;
    auto code = r.find(CodeKey());
    const bool numeric = code != r.end() && code->is_number();
    // Only a numeric 0 counts as sent. A missing code, or the text "0", falls through to the
    // failure path.
    if (numeric && code->get<double>() == 0) return {};
    // Logs the whole reply, because the returned error keeps at most its code and message.
    logging::Info(LogPrefix(), *reply);
    auto msg = r.find(MessageKey());
    // With DingDing's keys, errcode 5 and errmsg "bad" give "[5]bad". Without a numeric code and a
    // text message the channel's fixed unknown-error text is returned.
    if (numeric && msg != r.end() && msg->is_string())
        return Err("[" + std::to_string(static_cast<int64_t>(code->get<double>())) + "]" + msg->get<std::string>());
    return Err(UnknownError());
}

Json DingDing::Body(const Message& m) const {
    Json b = Json::object();
    b["msgtype"] = "markdown";
    b["markdown"] = Json::object();
    b["markdown"]["title"] = m.MailTitle();
    // Markdown folds single line breaks into one paragraph, so this text separates its lines with
    // blank ones.
    b["markdown"]["text"] = m.DingDingText();
    b["at"] = Json::object();
    b["at"]["atMobiles"] = Json::array();
    // Mentions the whole group, which is why the list of mobile numbers stays empty.
    b["at"]["isAtAll"] = true;
    return b;
}

Json FeiShu::Body(const Message& m) const {
    Json b = Json::object();
    b["msg_type"] = "text";
    b["content"] = Json::object();
    // The mention of everyone is part of the text itself here, not a separate member as in
    // DingDing's body.
    b["content"]["text"] = m.Text() + "<at userid='all'>所有人</at>";
    return b;
}

Json WeiXin::Body(const Message& m) const {
    Json b = Json::object();
    b["msgtype"] = "markdown";
    b["markdown"] = Json::object();
    b["markdown"]["content"] = m.Text();
    return b;
}

// ---- the map ----

Result<NotificationPtr> Notifier(std::string_view key) {
    std::string k(key);
    // Folds ASCII letters only, so "DingDing" finds "dingding"; the error text shows the folded
    // key.
    for (auto& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto map = Snapshot();
    auto it = map.find(k);
    if (it == map.end()) return Err("不支持的告警通知类型：" + k);
    // The record may still be unconfigured; finding it says nothing about IsConfigured.
    return it->second;
}

std::map<std::string, NotificationPtr> NotifierMap() { return Snapshot(); }

void NotifyAll(const std::string& title, const std::vector<std::string>& content) {
    const Message m{title, content};
    core::RecoveryGoroutineGroup group(4);
    for (const auto& [k, ch] : Snapshot()) {
        if (!ch->IsConfigured()) continue;
        // The task holds its own pointer and message copy, so a record replaced during the send
        // stays alive until the task ends.
        group.Immediate([ch = ch, m] { (void)ch->Notify(m); });
    }
    group.Wait();
}

void Init() {
    {
        // The inner block releases mu before Snapshot locks it again; std::mutex is not recursive,
        // so holding it would deadlock.
        auto& r = Reg();
        std::lock_guard lk(r.mu);
        // Clearing first makes a reload reset channels the file no longer lists, as Snapshot
        // refills them with empty records.
        r.map.clear();
    }
    (void)Snapshot();
    const std::string path = common::AbsPath(kConfigFile);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        logging::Debug("检测到告警通知未配置，正在初始化告警通知配置...");
        if (auto e = WriteAndPublish(nullptr)) logging::Debug("初始化告警通知配置失败：", e);
        else logging::Debug("初始化告警通知配置成功");
        return;
    }
    auto text = common::ReadFile(path);
    Result<Json> doc = text.ok() ? JsonDecode(*text) : Result<Json>(text.err());
    // An unreadable or malformed file is left as it is, and the channels stay empty.
    if (!doc.ok() || !doc->is_object()) {
        logging::Info("加载警通知配置失败：", doc.ok() ? Err("not a JSON object") : doc.err());
        return;
    }
    std::map<std::string, NotificationPtr> loaded;
    for (const auto& [k, v] : doc->items()) {
        // Entries that are not objects, and unknown keys, are skipped without an error.
        if (!v.is_object()) continue;
        if (k == "email") {
            auto e = std::make_shared<Email>();
            // Values are loaded without validation; NotifyAll checks IsConfigured before it sends.
            e->email = TextMember(v, "email");
            e->host = TextMember(v, "host");
            e->port = TextMember(v, "port");
            auto pw = v.find("password");
            // Read directly because TextMember would trim the password.
            e->password = pw != v.end() && pw->is_string() ? pw->get<std::string>() : std::string();
            // Only the texts of a receivers list count.
            if (auto rs = v.find("receivers"); rs != v.end() && rs->is_array())
                for (const auto& r : *rs)
                    if (r.is_string()) e->receivers.push_back(common::TrimSpace(r.get<std::string>()));
            loaded[k] = e;
        } else if (k == "dingding" || k == "feishu" || k == "weixin") {
            // EmptyOf returns a pointer to const, but the object itself was created non-const and
            // is not shared yet, so filling it in is allowed.
            auto robot = std::const_pointer_cast<Notification>(EmptyOf(k));
            static_cast<Robot&>(*robot).url = TextMember(v, "url");
            loaded[k] = robot;
        }
    }
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    // Overwrites only the channels found in the file; the others keep their empty records.
    for (auto& [k, v] : loaded) r.map[k] = v;
}

}  // namespace pl::notification
