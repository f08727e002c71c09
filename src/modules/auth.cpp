/*
 * Answers the account and survey routes. Login and the survey handlers pass their work to the
 * vendor through pub::PanelRequest, while Logout and Userinfo work only on the local file
 * pub::kUserInfoFile, whose presence counts as being bound. The three survey handlers share the
 * request body from Product() and keep results in the cache, each under its own key, for
 * kNpsCacheSeconds. The Auth object itself holds no state, so anything that must last between
 * requests lives in that file or in the cache.
 */
#include "modules/auth.h"

#include <cstdio>

#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/registry.h"
#include "core/request.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/html_unescape.h"
#include "public/vendor.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// One span with two uses: how long a cached vendor answer is reused, and how long SubmitNps
// refuses another submission.
constexpr int64_t kNpsCacheSeconds = 600;
constexpr const char* kQuestionsKey = "AUTH__GetNpsQuestions";
constexpr const char* kSubmittedKey = "AUTH__SubmitNps";
constexpr const char* kCheckKey = "AUTH__CheckNpsSubmitted";

struct BindParams {
    std::string username;
    std::string password;
    PL_RECORD(BindParams, PL_FIELD(username, "username"), PL_FIELD(password, "password"))
};

struct NpsParams {
    int64_t rate = 0;
    std::string feedback;
    int64_t phone_back = 0;
    std::string questions;
    PL_RECORD(NpsParams, PL_FIELD(rate, "rate"), PL_FIELD(feedback, "feedback"), PL_FIELD(phone_back, "phone_back"),
              PL_FIELD(questions, "questions"))
};

// Common body of the three survey calls; SubmitNps adds the answers to it.
Json Product() {
    Json p = Json::object();
    p["product_type"] = 5;
    return p;
}

// Unix seconds of the first login in the operation log; 0 when there is none.
int64_t FirstLoginTime() {
    // Ascending order makes Find return the oldest matching row. A failed query gives 0 just as an
    // empty log does, so the caller cannot tell the two apart.
    auto row = pub::S("logs").Field({"create_time"}).Where("log_type", 1).Order("create_time", "asc").Find();
    if (!row.ok() || !row->is_object()) return 0;
    return pub::InterfaceToInt64(row->value("create_time", Json()));
}

}  // namespace

// The page gets only a fixed success text; the vendor's result is not passed on.
ResponsePtr Auth::Login(core::Request& r) {
    BindParams in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    Json params = Json::object();
    params["data"] = Json::object();
    params["data"]["username"] = in.username;
    params["data"]["password"] = in.password;
    auto out = pub::PanelRequest(pub::VendorApiUrl("/authorization/login"), params, kVendorPageTimeoutSeconds);
    if (!out.ok()) return out.FailReply();
    return Success("绑定成功");
}

ResponsePtr Auth::Logout(core::Request&) {
    const std::string file = common::AbsPath(pub::kUserInfoFile);
    // A file that is already absent counts as success, so unbinding twice is harmless. If the
    // removal fails, the cache entries stay as they are.
    if (common::PathExists(file) && std::remove(file.c_str()) != 0)
        return Fail("解绑失败：" + Err::FromErrno().Error());
    // Readers through the configuration cache must not keep the old account.
    (void)cache::Remove(file + "CONFIG");
    (void)cache::Remove(std::string(pub::kUserInfoFile) + "CONFIG");
    return Success("解绑成功");
}

ResponsePtr Auth::Userinfo(core::Request&) {
    const std::string file = common::AbsPath(pub::kUserInfoFile);
    if (!common::PathExists(file)) return Fail("未绑定Palisor账号");
    auto text = common::ReadFile(file);
    if (!text.ok()) return Fail("获取Palisor账号信息失败：" + text.err().Error());
    auto doc = JsonDecode(*text);
    if (!doc.ok()) return Fail("获取Palisor账号信息失败：" + doc.err().Error());
    pub::PlAccountInfo info;
    if (auto e = MapToStruct(*doc, info)) return Fail("获取Palisor账号信息失败：" + e.Error());
    Json out = JsonRecord();
    // Only the masked name and the address leave this handler, never the full account name.
    out["phone"] = pub::MaskAccountName(info.username);
    out["ip"] = info.ip;
    return Success(out);
}

ResponsePtr Auth::GetNpsQuestions(core::Request&) {
    // Only a successful vendor answer is stored below, so after a failure the next request asks
    // the vendor again.
    if (auto v = cache::Get(kQuestionsKey)) return Success(*v);
    Json params = Product();
    auto out = pub::PanelRequest(pub::VendorWebUrl("/api/v2/contact/nps/questions"), params, kVendorPageTimeoutSeconds);
    if (!out.ok()) return out.FailReply();
    (void)cache::Set(kQuestionsKey, out.result, kNpsCacheSeconds);
    return Success(out.result);
}

ResponsePtr Auth::SubmitNps(core::Request& r) {
    NpsParams in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // The marker is stored with a null value, so its presence is tested with Has instead of
    // reading it. It is set only after the vendor accepted the survey, which lets a failed
    // submission be retried at once. The key names no user, so the pause applies to the whole
    // console.
    if (cache::Has(kSubmittedKey)) return Fail("请不要频繁提交问卷");
    Json params = Product();
    params["rate"] = in.rate;
    params["feedback"] = in.feedback;
    params["phone_back"] = in.phone_back;
    params["questions"] = pub::HtmlUnescape(in.questions);
    auto out = pub::PanelRequest(pub::VendorWebUrl("/api/v2/contact/nps/submit"), params, kVendorPageTimeoutSeconds);
    if (!out.ok()) return out.FailReply();
    (void)cache::Set(kSubmittedKey, Json(), kNpsCacheSeconds);
    return Success("ok");
}

ResponsePtr Auth::CheckNpsSubmitted(core::Request&) {
    if (auto v = cache::Get(kCheckKey)) return Success(*v);
    const int64_t first = FirstLoginTime();
    Json params = Product();
    auto out = pub::PanelRequest(pub::VendorWebUrl("/api/v2/contact/nps/check"), params, kVendorPageTimeoutSeconds);
    Json reply = JsonRecord();
    // The answer is whether the vendor call succeeded; its body is not read.
    reply["submitted"] = out.ok();
    // Integer division keeps whole days: 907200 seconds (ten and a half days) give 10.
    reply["installed_days"] = (clock::Unix() - first) / 86400;
    (void)cache::Set(kCheckKey, reply, kNpsCacheSeconds);
    return Success(reply);
}

void RegisterAuth() {
    // Static because the registry is given its address, which must stay valid after this function
    // returns.
    static Auth instance;
    core::RegisterModule(&instance, "Auth",
                         {PL_METHOD(Auth, Login), PL_METHOD(Auth, Logout), PL_METHOD(Auth, Userinfo),
                          PL_METHOD(Auth, GetNpsQuestions), PL_METHOD(Auth, SubmitNps),
                          PL_METHOD(Auth, CheckNpsSubmitted)});
}

}  // namespace pl::modules
