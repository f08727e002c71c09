// Node handler Report: the node's side of the master's address releases, the saved bodies of
// intercepted requests and the engine's rule-hit log.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/database.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/http_post_by_token.h"
#include "core/http_types.h"
#include "public/rule_hit_log.h"

namespace pl::cluster_core {
namespace {

using core::Fail;
using core::Success;

// Releases blocked addresses and reads two kinds of local log data for the master. A release
// passes through three places in a fixed order: the engine's drop list over HTTP, the packet
// filter through DelFilter and its variants, and last the block records in the database, so
// records are marked only after the earlier steps were accepted. EngineReply, Refused and MsgOf
// interpret the engine's answers for both release methods. The two reading methods answer success
// with empty content when there is nothing to read.
constexpr int kDropTimeout = 2;
constexpr const char* kReleaseFailed = "解封失败";
constexpr const char* kBodyFolder = "/www/palisor/nginx/conf.d/waf/logs/";

struct UnsetIpIn {
    double id = 0;  // the master's row id: not this node's, so unused
    std::string ip;
    PL_RECORD(UnsetIpIn, PL_FIELD(id, "id"), PL_FIELD(ip, "ip"))
};

struct FileIn {
    std::string path;
    PL_RECORD(FileIn, PL_FIELD(path, "path"))
};

// Only a boolean false counts as a refusal. A missing status, 0 or the text "false" passes, so the
// empty object from EngineReply is an acceptance.
bool Refused(const Json& reply) {
    auto it = reply.find("status");
    return it != reply.end() && *it == Json(false);
}

// A missing msg gives null, which then goes to the master as the message.
Json MsgOf(const Json& reply) {
    auto it = reply.find("msg");
    return it == reply.end() ? Json() : *it;
}

// Marks this node's block records released: those of one address still blocked, or all.
Err MarkReleased(const std::string& ip) {
    auto r = pub::MySqlWithClose([&ip](db::MySql& c) -> Result<Json> {
        Json row = Json::object();
        row["block_status"] = 0;
        auto q = c.NewQuery().Table("blocking_ip");
        if (!ip.empty()) q.Where("ip = ? AND block_status = 1", ip);
        auto n = q.Update(row);
        if (!n.ok()) return n.err();
        // The callback has to return a value; only the error of the whole call is used.
        return Json(nullptr);
    });
    return r.err();
}

// The engine's answer "{}" means nothing to report; anything else must be JSON.
Result<Json> EngineReply(const std::string& body) {
    const std::string text = common::TrimSpace(body);
    if (text == "{}") return Json::object();
    return JsonDecode(text);
}

}  // namespace

core::ResponsePtr Report::UnsetIp(const Json& data) {
    UnsetIpIn in;
    if (Err e = MapToStruct(data, in)) return Fail(e);
    // Must stay ahead of MarkReleased, where an empty address would release all records.
    if (in.ip.empty()) return Fail("参数错误");

    auto list_body = pub::HttpPostByToken(pub::EngineControlUrl("/get_plwaf_drop_ip"), kDropTimeout);
    if (!list_body) {
        logging::Info("获取封锁列表数据失败：", list_body.err());
        return Fail(kReleaseFailed);
    }
    auto list = EngineReply(*list_body);
    if (!list) return Fail(list.err());
    std::vector<std::string> ips;
    // The list is expected as an array of addresses. An object, such as the "{}" for nothing
    // blocked, leaves ips empty, and the search below then reports the address as not blocked.
    if (!list->is_object())
        if (Err e = MapToStruct(*list, ips)) return Fail(e);
    // Compared as exact text: ::1 does not match 0:0:0:0:0:0:0:1.
    if (std::find(ips.begin(), ips.end(), in.ip) == ips.end()) return Fail("该ip不在封锁列表中");

    // Escaped so that characters such as & or the colons of an IPv6 address stay within the one
    // query value.
    auto removed = pub::HttpPostByToken(pub::EngineControlUrl("/remove_plwaf_drop_ip?ip=" + core::QueryEscape(in.ip)),
                                        kDropTimeout);
    if (!removed) return Fail(kReleaseFailed);
    auto reply = EngineReply(*removed);
    if (!reply) return Fail(reply.err());
    if (!reply->is_object()) return Fail("json: cannot unmarshal " + std::string(JsonKindName(*reply)) + " into object");
    if (Refused(*reply)) return Fail(MsgOf(*reply));
    if (!pub::DelFilter(in.ip)) return Fail(kReleaseFailed);
    if (Err e = MarkReleased(in.ip)) return Fail(e);
    return Success("解封成功");
}

core::ResponsePtr Report::UnsetAllIp(const Json&) {
    auto body = pub::HttpPostByToken(pub::EngineControlUrl("/clean_plwaf_drop_ip"), kDropTimeout);
    if (!body) return Fail(kReleaseFailed);
    auto reply = EngineReply(*body);
    if (!reply) return Fail(reply.err());
    if (!reply->is_object()) return Fail("json: cannot unmarshal " + std::string(JsonKindName(*reply)) + " into object");
    if (Refused(*reply)) return Fail(MsgOf(*reply));
    // Both calls are made before either result is looked at, so a failure for IPv4 does not skip
    // IPv6. The release fails only if both do.
    const bool v4 = pub::DelFilterallV4();
    const bool v6 = pub::DelFilterallV6();
    if (!v4 && !v6) return Fail(kReleaseFailed);
    if (Err e = MarkReleased("")) return Fail(e);
    return Success(MsgOf(*reply));
}

core::ResponsePtr Report::GetFileContent(const Json& data) {
    FileIn in;
    if (Err e = MapToStruct(data, in)) {
        std::fprintf(stdout, "%s\n", e.Error().c_str());
        std::fflush(stdout);
        return Fail(e);
    }
    namespace fs = std::filesystem;
    Json out = JsonRecord();
    // Set in advance, so each early return below answers success with an empty text.
    out["post_http_log"] = "";
    // Only a file whose real path lies inside the request-body folder: no "..", no link out.
    std::error_code ec;
    // Links in the folder's own path are resolved as well, so that it compares with the resolved
    // file path. A missing folder sets ec.
    const fs::path folder = fs::canonical(common::HostPath(kBodyFolder), ec);
    if (ec || in.path.empty() || in.path.front() != '/') return Success(out);
    // Normalising before HostPath folds ".." at the root: /a/../../x becomes /x. That works only
    // for absolute paths, hence the leading slash required above. canonical then follows links and
    // fails for a file that does not exist.
    const fs::path file = fs::canonical(common::HostPath(fs::path(in.path).lexically_normal().string()), ec);
    if (ec) return Success(out);
    const auto rel = file.lexically_relative(folder);
    // Compared by path components, not as a text prefix: a file in a sibling folder logs2 gives
    // ../logs2/x and is turned away, and "." is the folder itself.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return Success(out);
    if (!fs::is_regular_file(file, ec)) return Success(out);
    if (auto text = pub::ReadFileBytes(file.string())) out["post_http_log"] = *text;
    return Success(out);
}

core::ResponsePtr Report::SyncGetRuleHitList(const Json&) {
    Json list = Json::array();
    // Reads only the end of the log, at most 1000 lines; a log that cannot be read answers an
    // empty list.
    auto text = pub::Tail(pub::RuleHitLogPath(), 1000);
    if (!text) return Success(list);
    const std::string trimmed = common::TrimSpace(*text);
    const auto lines = common::Split(trimmed, '\n');
    if (trimmed.empty() || lines.size() == 1) return Success(list);
    std::vector<Json> hits;
    for (const auto& line : lines) {
        if (std::count(line.begin(), line.end(), '|') < 11) continue;  // fewer than twelve fields
        if (auto hit = pub::ParseRuleHitLine(line)) hits.push_back(std::move(*hit));
    }
    // Newest first, by the key spelled as the parsed hits carry it, which must hold an integer in
    // each. Hits of the same time keep their log order.
    std::stable_sort(hits.begin(), hits.end(), [](const Json& a, const Json& b) {
        return a["timestimp"].get<int64_t>() > b["timestimp"].get<int64_t>();
    });
    for (auto& h : hits) list.push_back(std::move(h));
    return Success(list);
}

void RegisterReportHandlers(ClusterLower& agent) {
    // Static for the same reason as any registered module: the agent keeps calling it through its
    // address.
    static Report report;
    agent.RegisterModule(&report, "Report",
                         {PL_METHOD(Report, UnsetIp), PL_METHOD(Report, UnsetAllIp), PL_METHOD(Report, GetFileContent),
                          PL_METHOD(Report, SyncGetRuleHitList)});
}

}  // namespace pl::cluster_core
