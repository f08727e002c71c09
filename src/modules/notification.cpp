/*
 * Answers the console's requests about four alert channels and keeps no state of its own: the
 * channels come from notification::NotifierMap and notification::Notifier, and their errors become
 * Fail replies. Update works in a fixed order: check the input, build a changed channel, send a
 * test message through it, and only then store it. RegisterNotification ties the handlers to one
 * static instance.
 */
#include "modules/notification.h"

#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/convert.h"
#include "public/notification/notification.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

}  // namespace

ResponsePtr Notification::List(core::Request&) {
    // The array fixes the order of the reply and the display names. Each key must also exist in
    // NotifierMap(), because at() has no fallback for a missing one.
    static const std::pair<const char*, const char*> kOrder[] = {
        {"email", "邮箱"}, {"dingding", "钉钉"}, {"feishu", "飞书"}, {"weixin", "企业微信"}};
    auto map = notification::NotifierMap();
    Json list = Json::array();
    for (const auto& [key, name] : kOrder) {
        const auto& ch = map.at(key);
        Json item = JsonRecord();
        item["name"] = name;
        item["type"] = key;
        item["is_configured"] = ch->IsConfigured();
        Json config = ch->ToJson();
        // The stored password never leaves the console.
        if (config.contains("password")) config["password"] = "";
        item["config"] = std::move(config);
        list.push_back(std::move(item));
    }
    return Success(list);
}

ResponsePtr Notification::Update(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const std::string type = params->contains("type") ? pub::InterfaceToString((*params)["type"]) : std::string();
    if (type.empty()) return Fail("缺少参数：告警通知类型");
    const Json config = params->contains("config") ? (*params)["config"] : Json();
    // An absent config stays a null Json and fails here just as {} or a list does, so Apply only
    // gets an object with at least one field.
    if (!config.is_object() || config.empty()) return Fail("缺少参数：告警通知配置");
    if (type != "email" && type != "dingding" && type != "feishu" && type != "weixin")
        return Fail("不支持的告警通知配置：" + type);
    auto live = notification::Notifier(type);
    if (!live.ok()) return Fail(live.err());
    // The new settings are tried on a copy: the live and stored ones change only after the test.
    auto next = (*live)->Apply(config);
    if (!next.ok()) return Fail(next.err());
    const notification::Message test{kTestTitle,
                                     {"您正在Palisor进行告警通知测试操作，如非您本人操作，请忽略此消息。",
                                      "若您收到此消息，证明您的配置正确，且可以正常收发消息。"}};
    // A true e is an error. UpdateConfig has to follow Notify: a channel that fails to send the
    // test returns here with nothing stored.
    if (auto e = (*next)->Notify(test)) return Fail(e);
    if (auto e = (*next)->UpdateConfig()) return Fail(e);
    return Success("ok");
}

ResponsePtr Notification::Clear(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const std::string type = params->contains("type") ? pub::InterfaceToString((*params)["type"]) : std::string();
    if (type.empty()) return Fail("缺少参数：告警通知类型");
    auto ch = notification::Notifier(type);
    if (!ch.ok()) return Fail(ch.err());
    if (auto e = (*ch)->ClearConfig()) return Fail(e);
    return Success("操作成功");
}

void RegisterNotification() {
    // Static because RegisterModule is given its address, which must stay valid after this
    // function returns.
    static Notification instance;
    core::RegisterModule(&instance, "Notification",
                         {PL_METHOD(Notification, List), PL_METHOD(Notification, Update),
                          PL_METHOD(Notification, Clear)});
}

}  // namespace pl::modules
