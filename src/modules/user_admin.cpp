// The User routes of the logged-in user's own account, the console's maintenance and the vendor
// reports (the login road of User is in user.cpp), and the Sys route of the host's facts.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/config.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/tasks.h"
#include "modules/auth.h"
#include "modules/user.h"
#include "public/cluster_core/cluster_upper.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/process_control.h"
#include "public/public.h"
#include "public/scheduler.h"
#include "public/system/system.h"
#include "public/vendor.h"
#include "public/vendor_reports.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::modules {
namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::ResponsePtr;
using core::Success;

constexpr std::string_view kSysConfig = "./config/sysconfig.json";
constexpr std::string_view kLogoFile = "./config/logo.txt";
constexpr const char* kSharePlainTextKey = "MaliciousIpSharePlainText";

// The kind matters on a master alone, where it picks the event sent to the nodes; the local script
// and action are the same for both.
enum class Maintenance { kUpdate, kRepair };

// Replaces the console through its service script, after the reply has left; on a master the
// online nodes are told first.
void StartMaintenance(Maintenance kind) {
    // The closure owns a copy of kind, since the handler returns before the task is through.
    core::RecoveryGo([kind] {
        std::this_thread::sleep_for(10ms);
        const int role = cluster_core::ClusterState();
        // The values for a console that is neither master (1) nor controlled node (2). A master
        // changes the script, a controlled node both script and action.
        std::string script = "plw.init", action = "17";
        if (role == 1) {
            const std::string_view uri(kind == Maintenance::kUpdate ? cluster_core::events::kSystemUpdate
                                                                 : cluster_core::events::kSystemRepair);
            auto sids = cluster_core::ToolsSingleton().GetSidListWithoutItself();
            // Sent before the handover because the handover replaces the process that has to send
            // it. The list leaves this node out, and with no other node nothing is sent.
            if (!sids.empty()) (void)cluster_core::ClusterUpperSingleton().PushEvents(sids, uri, Json());
            std::this_thread::sleep_for(37ms);
            script = "master_plw.init";
        } else if (role == 2) {
            script = "slave_plw.init";
            action = "9";
        }
        pub::Process().HandOverToScript(common::HostPath("/www/palisor/" + script), action,
                                        common::AbsPath("./logs/error.log"));
    });
}

Result<std::string> ReadLogo() {
    const std::string path = common::AbsPath(kLogoFile);
    // A missing logo file is created empty, so the read below gives an empty logo instead of an
    // error and Profile still answers. An existing file is left untouched.
    if (!common::PathExists(path))
        if (auto e = common::WriteFileAtomic(path, "", 0644)) return e;
    return common::ReadFile(path);
}

struct ConfirmParam {
    // A request without the field keeps -1, which is neither join (1) nor leave (0) and ends in
    // the error reply.
    int64_t confirm = -1;
    PL_RECORD(ConfirmParam, PL_FIELD(confirm, "confirm"))
};
struct ClaimParam {
    std::string claim_text;
    PL_RECORD(ClaimParam, PL_FIELD(claim_text, "claim_text"))
};

}  // namespace

// ---- profile ----

ResponsePtr User::Profile(core::Request& r) {
    auto token = jwt::ParseTokenWithRequest(r);
    if (!token.ok()) return Fail(token.err());
    auto row = pub::S("users").Field({"id", "username", "create_time"}).Where("id", token->Uid()).Find();
    // A missing user comes back as an ok result that is no object, so both tests are needed before
    // the row is read.
    if (!row.ok() || !row->is_object()) {
        logging::Info("获取用户信息失败：", row.ok() ? Err("no such user") : row.err());
        return Fail("用户不存在");
    }
    // Account details are optional: without a readable, well-formed account file, phone and ip
    // stay empty and the profile is still returned.
    Json account = JsonRecord();
    account["phone"] = "";
    account["ip"] = "";
    if (auto text = common::ReadFile(common::AbsPath(pub::kUserInfoFile)); text.ok()) {
        pub::PlAccountInfo info;
        if (auto doc = JsonDecode(*text); doc.ok() && !MapToStruct(*doc, info)) {
            account["phone"] = pub::MaskAccountName(info.username);
            account["ip"] = info.ip;
        }
    }
    auto cfg = core::Rconfigfile(kSysConfig);
    // Unlike the account file, the configuration and the logo are required: failing to read either
    // one fails the whole request.
    if (!cfg.ok()) return Fail(cfg.err());
    auto logo = ReadLogo();
    if (!logo.ok()) return Fail(logo.err());
    Json out = JsonRecord();
    out["id"] = (*row)["id"];
    out["username"] = (*row)["username"];
    out["create_time"] = (*row)["create_time"];
    out["admin_path"] = core::AdminPath();
    out["uuid"] = authorization::UUID();
    out["pl_account"] = account;
    out["version"] = core::GetServerVersion();
    out["title"] = cfg->contains("title") ? (*cfg)["title"] : Json("Palisor");
    out["logo"] = *logo;
    // The presence of the marker file is the whole state; ConfirmMaliciousIpSharePlain creates and
    // deletes it.
    out["malicious_ip_shared"] = common::PathExists(pub::Paths().malicious_ip_share_flag);
    out["language"] = core::Language();
    return Success(out);
}

ResponsePtr User::UpdateProfile(core::Request& r) {
    auto token = jwt::ParseTokenWithRequest(r);
    if (!token.ok()) return Fail(token.err());
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    const int64_t uid = token->Uid();
    // Both columns are needed for a password change: the salt is kept and goes into the new
    // digest, and the new change time is worked out from the old one.
    auto row = pub::S("users").Field({"salt", "pwd_update_time"}).Where("id", uid).Find();
    if (!row.ok() || !row->is_object()) {
        logging::Info("获取用户信息失败：", row.ok() ? Err("no such user") : row.err());
        return Fail("用户不存在");
    }
    // Collects the changes and writes them in one update after both fields have passed, so a weak
    // password also holds back a valid new username.
    Json change = Json::object();
    std::vector<std::string> items;
    for (const char* key : {"username", "password"}) {
        if (!params->contains(key)) continue;
        const Json& v = (*params)[key];
        if (!v.is_string()) return Fail("参数格式错误：" + std::string(key));
        // An empty string means leave this field as it is, so a form may send the password blank
        // to change the username alone.
        if (v.get<std::string>().empty()) continue;
        if (std::string(key) == "username") {
            change["username"] = v;
            items.push_back("用户名");
        } else {
            const std::string password = v.get<std::string>();
            if (!pub::IsComplexPassword(password)) return Fail("密码强度不符合要求");
            change["md5_passwd"] = pub::StringMd5WithSalt(password, pub::InterfaceToString(row->value("salt", Json())));
            const int64_t changed = pub::InterfaceToInt64(row->value("pwd_update_time", Json()));
            change["pwd_update_time"] = jwt::PasswordChangeTime(changed);
            items.push_back("密码");
        }
    }
    if (!change.empty()) {
        auto done = pub::S("users").Where("id", uid).Update(change);
        // The user's earlier tokens end with a new password: the next request reads the change.
        if (change.contains("pwd_update_time")) jwt::ForgetUser(uid);
        // Tested after ForgetUser, which therefore runs for a failed password update too. Only
        // then is the failure reported, and no operation row is written.
        if (!done.ok()) {
            logging::Info("更新用户信息失败：", done.err());
            return Fail("操作失败");
        }
    }
    std::string text = "更新 ";
    // Both fields give "更新 用户名, 密码"; the separator goes before each item but the first.
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
    (void)pub::WriteOptLog(text, 3, uid);
    return Success("操作成功");
}

// ---- version and maintenance ----

ResponsePtr User::LatestVersion(core::Request&) {
    auto latest = pub::LatestVersion(kVendorPageTimeoutSeconds);
    if (!latest.ok()) return Fail(latest.err());
    Json out = JsonRecord();
    out["latest_version"] = latest->version;
    out["description"] = latest->description;
    out["create_time"] = latest->create_time;
    out["cur_version"] = core::GetServerVersion();
    return Success(out);
}

ResponsePtr User::Update(core::Request& r) {
    const std::string current = core::GetServerVersion();
    auto latest = pub::LatestVersion(kVendorPageTimeoutSeconds);
    if (!latest.ok()) return Fail(latest.err());
    // A false result means that the vendor offers nothing newer, and the request ends without
    // starting anything.
    if (!pub::CompareVersion(current, latest->version)) return Success("已是最新版本");
    // Only starts the background task; the reply and the log row do not wait for the replacement,
    // and the row names the version read before it.
    StartMaintenance(Maintenance::kUpdate);
    (void)pub::WriteOptLog("更新版本: " + current + " -> " + latest->version, 6, pub::GetUid(r));
    return Success("更新成功[" + latest->version + "]");
}

ResponsePtr User::Repair(core::Request&) {
    // No version is compared, so a repair runs on the newest version too.
    StartMaintenance(Maintenance::kRepair);
    return Success("修复成功");
}

ResponsePtr User::Restart(core::Request&) {
    const std::string program = pub::SelfProgramPath();
    // Checked while the console still runs: with its program file gone there would be nothing to
    // start again.
    if (program.empty() || !common::IsRegularFile(program)) return Fail("重启失败");
    pub::Process().RestartSelf();
    return Success("重启成功");
}

// The fixed reply is the answer: getting it at all shows that the console is serving requests
// again after a restart.
ResponsePtr User::CheckStatus(core::Request&) { return Success("重启成功"); }

// ---- vendor reports ----

ResponsePtr User::SubmitDaily(core::Request&) {
    pub::SubmitDaily();
    return Success("提交成功");
}

ResponsePtr User::SubmitValidDomains(core::Request&) {
    pub::SubmitValidDomains();
    return Success("提交成功");
}

ResponsePtr User::SubmitBlockLogs(core::Request&) {
    (void)pub::AddTaskOnce([] { pub::SubmitBlockLogs(); }, 0s);
    // At this point the report is queued with a delay of zero, and its outcome is not part of the
    // reply.
    return Success("提交成功");
}

ResponsePtr User::UpdateMaliciousIp(core::Request&) {
    pub::UpdateMaliciousIp();
    return Success("更新成功");
}

ResponsePtr User::SubmitNginxError(core::Request&) {
    (void)pub::SubmitNginxError();
    return Success("提交成功");
}

ResponsePtr User::GetMaliciousIpSharePlainText(core::Request&) {
    // A stored text answers without asking the vendor. Only a successful reply is stored, for
    // 86400 seconds (a day), so after a failure the next call asks again.
    if (auto v = cache::Get(kSharePlainTextKey)) return Success(*v);
    Json params = Json::object();
    auto out = pub::PanelRequest(pub::VendorApiUrl("/pl_waf/get_malicious_ip_share_plain_text"), params,
                                 kVendorPageTimeoutSeconds);
    if (!out.ok()) return out.FailReply();
    (void)cache::Set(kSharePlainTextKey, out.result, 86400);
    return Success(out.result);
}

ResponsePtr User::ConfirmMaliciousIpSharePlain(core::Request& r) {
    ConfirmParam in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail("获取参数失败：" + e.Error());
    const std::string marker = pub::Paths().malicious_ip_share_flag;
    if (in.confirm == 1) {
        // Joining twice is no error: the empty marker is written again and the list update runs
        // again.
        if (common::WriteFileAtomic(marker, "", 0644)) return Fail("加入《Palisor恶意IP共享计划》失败，请稍后重试~");
        pub::UpdateMaliciousIp();
        return Success("加入成功，谢谢支持");
    }
    if (in.confirm == 0) {
        // Checked first so that not having joined gets its own message rather than that of a
        // failed delete.
        if (!common::PathExists(marker)) return Fail("您尚未加入《Palisor恶意IP共享计划》");
        if (std::remove(marker.c_str()) != 0) return Fail("取消《Palisor恶意IP共享计划》失败，请稍后重试~");
        return Success("取消成功，谢谢支持");
    }
    return Fail("未知错误，请稍后重试~");
}

ResponsePtr User::SubmitClaimText(core::Request& r) {
    ClaimParam in;
    if (auto e = core::GetParamsFromRequestToStruct(r, in)) return Fail("参数错误：" + e.Error());
    if (in.claim_text.empty()) return Fail("需求反馈不能为空");
    const pub::PlAccountInfo account = pub::NewPlAccountInfo();
    Json data = JsonRecord();
    data["uid"] = account.uid;
    data["server_id"] = account.server_id;
    data["claim_text"] = in.claim_text;
    data["x_pl_token"] = pub::VendorToken(pub::ReportToken::kClaim);
    // Its outcome is not reported, so the page does not wait for the vendor.
    core::RecoveryGo([data] {
        // data was copied into the closure, because the handler may have returned before this
        // runs.
        Json params = Json::object();
        params["data"] = data;
        (void)pub::PanelRequest(pub::VendorApiUrl("/pl_waf/submit_claim_text"), params);
    });
    return Success("提交成功");
}

// ---- Sys ----

ResponsePtr Sys::GetSystemInfo(core::Request&) { return Success(ToJson(pub::GetSystemInfo())); }

void RegisterUserAdmin() {
    // A second User object under the same name as in RegisterUser. The methods may be spread over
    // two objects because User has no data members, and the two lists do not overlap.
    static User instance;
    core::RegisterModule(
        &instance, "User",
        {PL_METHOD(User, Profile), PL_METHOD(User, UpdateProfile), PL_METHOD(User, LatestVersion),
         PL_METHOD(User, Update), PL_METHOD(User, Repair), PL_METHOD(User, Restart), PL_METHOD(User, CheckStatus),
         PL_METHOD(User, SubmitDaily), PL_METHOD(User, SubmitValidDomains), PL_METHOD(User, SubmitBlockLogs),
         PL_METHOD(User, UpdateMaliciousIp), PL_METHOD(User, SubmitNginxError),
         PL_METHOD(User, GetMaliciousIpSharePlainText), PL_METHOD(User, ConfirmMaliciousIpSharePlain),
         PL_METHOD(User, SubmitClaimText)});
    static Sys sys;
    core::RegisterModule(&sys, "Sys", {PL_METHOD(Sys, GetSystemInfo)});
}

}  // namespace pl::modules
