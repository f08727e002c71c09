#pragma once
// Alert channels: e-mail over SMTP and the DingTalk, Feishu and WeChat Work group robots.
// One record per channel lives in NotifierMap, loaded from ./config/notification.json at start;
// NotifyAll sends one message through every configured channel at once.
//
// Records are values: the map hands out shared, unchanging records, and a change publishes a
// new record (after its file write), so an alert that is sending never sees half an edit.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::notification {

inline constexpr std::string_view kConfigFile = "./config/notification.json";
inline constexpr int kWebhookTimeoutSeconds = 60;

struct Message {
    std::string Title;
    std::vector<std::string> Content;

    // Title trimmed of white space, then of "#" at both ends: mail subject, DingTalk title.
    std::string MailTitle() const;
    // <pre style="margin: 0;"> lines joined by CR LF </pre>
    std::string MailText() const;
    // Title, blank line, lines joined by blank lines.
    std::string DingDingText() const;
    // Title and lines joined by CR LF.
    std::string Text() const;
};

class Notification {
public:
    virtual ~Notification() = default;
    // The channel key: "email", "dingding", "feishu" or "weixin".
    virtual std::string Key() const = 0;
    // Whether the (trimmed) members form a usable configuration.
    virtual bool IsConfigured() const = 0;
    // Sends one message through the channel.
    virtual Err Notify(const Message& m) const = 0;
    // The members as the file and the list reply hold them.
    virtual Json ToJson() const = 0;
    // A copy with the update's members applied, or the first refusal.
    virtual Result<std::shared_ptr<Notification>> Apply(const Json& config) const = 0;
    // An empty record of the same kind, and a copy of this one.
    virtual std::shared_ptr<Notification> Empty() const = 0;
    virtual std::shared_ptr<Notification> Copy() const = 0;

    // When IsConfigured: writes the file with this record in the map and then makes it the live
    // record; else "配置不正确".
    Err UpdateConfig() const;
    // Writes the file with an empty record of this kind and makes that the live record.
    Err ClearConfig() const;
};
using NotificationPtr = std::shared_ptr<const Notification>;

struct Email : Notification {
    std::string email, host, port, password;
    std::vector<std::string> receivers;

    std::string Key() const override { return "email"; }
    bool IsConfigured() const override;
    Err Notify(const Message& m) const override;
    Json ToJson() const override;
    Result<std::shared_ptr<Notification>> Apply(const Json& config) const override;
    std::shared_ptr<Notification> Empty() const override { return std::make_shared<Email>(); }
    std::shared_ptr<Notification> Copy() const override { return std::make_shared<Email>(*this); }
    // The whole mail text for a message.
    std::string MailMessage(const Message& m) const;
};

// The three robots differ only in body, reply members and texts.
struct Robot : Notification {
    std::string url;

    bool IsConfigured() const override;
    Err Notify(const Message& m) const override;
    Json ToJson() const override;
    Result<std::shared_ptr<Notification>> Apply(const Json& config) const override;

    virtual Json Body(const Message& m) const = 0;
    virtual const char* CodeKey() const = 0;
    virtual const char* MessageKey() const = 0;
    virtual const char* LogPrefix() const = 0;
    virtual const char* UnknownError() const = 0;
    virtual const char* MissingUrl() const = 0;
};

struct DingDing : Robot {
    std::string Key() const override { return "dingding"; }
    std::shared_ptr<Notification> Empty() const override { return std::make_shared<DingDing>(); }
    std::shared_ptr<Notification> Copy() const override { return std::make_shared<DingDing>(*this); }
    Json Body(const Message& m) const override;
    const char* CodeKey() const override { return "errcode"; }
    const char* MessageKey() const override { return "errmsg"; }
    const char* LogPrefix() const override { return "发送钉钉通知失败："; }
    const char* UnknownError() const override { return "发送钉钉通知失败：未知错误"; }
    const char* MissingUrl() const override { return "缺少配置：钉钉机器人webhook推送地址"; }
};

struct FeiShu : Robot {
    std::string Key() const override { return "feishu"; }
    std::shared_ptr<Notification> Empty() const override { return std::make_shared<FeiShu>(); }
    std::shared_ptr<Notification> Copy() const override { return std::make_shared<FeiShu>(*this); }
    Json Body(const Message& m) const override;
    const char* CodeKey() const override { return "code"; }
    const char* MessageKey() const override { return "msg"; }
    const char* LogPrefix() const override { return "发送飞书通知失败："; }
    const char* UnknownError() const override { return "发送飞书通知失败：未知错误"; }
    const char* MissingUrl() const override { return "缺少配置：飞书机器人webhook推送地址"; }
};

struct WeiXin : Robot {
    std::string Key() const override { return "weixin"; }
    std::shared_ptr<Notification> Empty() const override { return std::make_shared<WeiXin>(); }
    std::shared_ptr<Notification> Copy() const override { return std::make_shared<WeiXin>(*this); }
    Json Body(const Message& m) const override;
    const char* CodeKey() const override { return "errcode"; }
    const char* MessageKey() const override { return "errmsg"; }
    const char* LogPrefix() const override { return "发送企业微信通知失败："; }
    const char* UnknownError() const override { return "发送企业微信通知失败：未知错误"; }
    const char* MissingUrl() const override { return "缺少配置：企业微信机器人webhook推送地址"; }
};

// The live record of a channel by lower-cased key; "不支持的告警通知类型：<key>" otherwise.
Result<NotificationPtr> Notifier(std::string_view key);
// The four live records by key.
std::map<std::string, NotificationPtr> NotifierMap();

// Sends the message through every configured channel at once (at most four sends at a time)
// and returns when all have ended. Failures are logged by the channels, never returned.
void NotifyAll(const std::string& title, const std::vector<std::string>& content);

// Loads the channels from the file (writes it from empty records when it is missing). Call
// once at start, before any handler runs; calling it again reloads.
void Init();

}  // namespace pl::notification
