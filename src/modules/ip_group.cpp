/*
 * Answers the requests that add, edit, delete and show named groups of IPs, and pages through a
 * separate list of malicious IPs. An add or edit streams its members out of the request body,
 * checks them and then changes the group file; a delete takes the same last step with no members.
 * That shared step asks a callback whether the change may go ahead, then notifies the engine and
 * writes the operation log. The callback refuses to remove a group that the IP whitelist, the IP
 * blacklist or a verification rule still names. The reading actions change nothing.
 */
#include "modules/ip_group.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/common/record.h"
#include "core/language/format.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/request_streamed.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/ip_forms.h"
#include "public/list_import.h"
#include "public/rule_lists.h"
#include "types/paths.h"

namespace pl::modules {
namespace {

namespace lists = pub::lists;
using core::Fail;
using core::ResponsePtr;
using core::Success;

constexpr int64_t kLogType = 20;

std::string GroupPath() { return types::WafRuleDir() + "ip_group.json"; }
std::string ManPath() { return types::WafRuleDir() + "cc.json"; }
std::string MaliciousPath() { return types::WafRuleDir() + "malicious_ip.json"; }

// A list file's entries for the use check: anything unreadable counts as no entries.
Json ReadIpData(const std::string& path) {
    auto list = lists::ReadIpList(path);
    return list.ok() ? *list : Json::array();
}

// An entry refers to a group by holding the group's name where an address would start, so the kind
// is tested as well: equal text in an entry of another kind is no use of the group.
bool ListUses(const std::string& path, const std::string& name) {
    for (const auto& e : ReadIpData(path)) {
        const Json& start = lists::IpAt(e, lists::kStart);
        if (start.is_string() && start.get_ref<const std::string&>() == name && lists::IpKind(e) == "ip_group") return true;
    }
    return false;
}

// A verification rule names the group in its description.
bool ManUses(const std::string& name) {
    // A rules file that cannot be read or decoded, or is no array, counts as not using the group,
    // so it does not block a removal.
    auto text = pub::ReadFileBytes(ManPath());
    if (!text.ok()) return false;
    auto rules = JsonDecode(*text);
    if (!rules.ok() || !rules->is_array()) return false;
    // The closing bracket belongs to the needle: a search for group "web" looks for "[web]" and so
    // does not hit a rule that names "[web2]". The check depends on rule_log carrying exactly this
    // text.
    const std::string needle = "匹配ip组-[" + name + "]";
    for (const auto& r : *rules) {
        if (!r.is_object()) continue;
        auto it = r.find("rule_log");
        if (it != r.end() && it->is_string() && it->get_ref<const std::string&>().find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Why the group cannot go away; nothing when no list entry or rule uses it.
std::optional<std::string> InUse(const std::string& name) {
    // The first use found decides the reply, so a group used in several places is reported for one
    // place at a time: whitelist, then blacklist, then verification rules.
    if (ListUses(lists::PathOf(*lists::ByNumber(0)), name)) return "该IP组已被使用,请先删除IP白名单相关规则";
    if (ListUses(lists::PathOf(*lists::ByNumber(1)), name)) return "该IP组已被使用,请先删除IP黑名单相关规则";
    if (ManUses(name)) return "该IP组已被使用,请先删除人机验证相关规则";
    return std::nullopt;
}

// Groups of a million members arrive: past this many lines the freed memory is handed back.
constexpr size_t kLargeJob = 10000;

// One import request. When fail is set it is the reply and name is still empty, though data may
// already hold lines, so callers test fail first.
struct Input {
    std::string name;
    lists::ImportLines data;  // as read, never a decoded list
    ResponsePtr fail;
};

// "name" and "data" (tested in the given order), both of the right kind.
void ReadInput(core::Request& r, bool name_first, Input& in) {
    in.data.Reserve(r.body.size());
    // Each item goes to in.data as it is parsed, and the empty Err lets the reading go on. Members
    // are not judged here; ImportGroup does that once the whole request is read.
    auto p = core::GetParamsFromRequestStreaming(r, "data", [&](Json& item) {
        in.data.Add(item);
        return Err();
    });
    // The order of the tests decides which error is shown. With both parameters missing, an edit
    // (name_first) answers "缺少参数name" and an add answers "缺少参数data". The name is copied only in
    // the last branch, after every test has passed.
    if (!p.ok()) in.fail = Fail(p.err());
    else if (const bool has_name = p->contains("name"); name_first && !has_name) in.fail = Fail("缺少参数name");
    else if (!p->contains("data")) in.fail = Fail("缺少参数data");
    else if (!has_name) in.fail = Fail("缺少参数name");
    else if (!(*p)["name"].is_string()) in.fail = Fail("name参数错误");
    else if (!(*p)["data"].is_array()) in.fail = Fail("data参数错误");
    // A name is stored in the group file and named in every log row: bounded as any entry text.
    else if (Err e = lists::CheckEntryLength((*p)["name"].get_ref<const std::string&>())) in.fail = Fail(e);
    else in.name = (*p)["name"].get<std::string>();
}

// Changes the group file (lists::ChangeGroup); decide's error is the reply, a file that does
// not parse is "读取文件失败!".
ResponsePtr UpdateGroups(core::Request& r, const std::string& name, const lists::GroupMembers& members,
                         const std::function<Err(bool exists)>& decide, const std::string& done) {
    auto u = lists::ChangeGroup(GroupPath(), name, members, decide);
    if (!u.ok()) return Fail(u.stage == lists::Update::kRead ? Err(lists::kReadFailed) : u.err);
    // Reached only after the change succeeded. A failed log write is just logged, since the group
    // file has already changed and the reply must still say so.
    lists::NotifyEngine();
    if (auto e = pub::WriteOptLog(done, kLogType, pub::GetUid(r))) logging::Error("写入操作日志失败", e);
    return Success(done);
}

// A group given by an import: its members checked, then the file changed.
ResponsePtr ImportGroup(core::Request& r, bool edit) {
    Input in;
    ReadInput(r, edit, in);
    if (in.fail) return in.fail;
    ResponsePtr reply;
    {
        // The inner block ends the life of members before the memory is handed back below; without
        // it the checked members would still be held at that point.
        lists::GroupMembers members;
        // A bad member is remembered, not returned at once, so that the callback can test the name
        // first: adding an existing name with a bad member answers "名称已存在".
        const Err bad = members.Add(in.data, clock::Unix());
        const std::string done = language::Format(edit ? "编辑IP组-【%s】成功" : "添加IP组-【%s】成功", in.name);
        // Tells a refused member from the other failures, so the refused line is attached to the
        // reply only when a member was the cause.
        bool refused_member = false;
        reply = UpdateGroups(
            r, in.name, members,
            [&](bool exists) -> Err {
                if (!edit && exists) return Err("名称已存在");
                if (bad) {
                    refused_member = true;
                    return bad;
                }
                // Emptied, the group is gone: not while something still uses it.
                if (edit && members.empty())
                    if (auto why = InUse(in.name)) return Err(*why);
                // An empty Err lets the change proceed.
                return {};
            },
            done);
        // The panel is told which of its lines was refused.
        if (auto* json = dynamic_cast<core::JsonResponse*>(reply.get()); json && refused_member)
            json->SetFullRefusal(members.LineNamed());
    }
    if (in.data.size() >= kLargeJob) {
        // The lines' own buffer is the largest: let it go before the memory is handed back.
        in.data = lists::ImportLines();
        common::GiveMemoryBack();
    }
    return reply;
}

// The group file as read, for the read-only actions.
Result<lists::GroupMap> Groups() { return lists::ReadGroups(GroupPath()); }

}  // namespace

ResponsePtr Inset::SetIpGroup(core::Request& r) { return ImportGroup(r, false); }

ResponsePtr Inset::EditIpGroup(core::Request& r) { return ImportGroup(r, true); }

ResponsePtr Inset::DelIpGroup(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return Fail(p.err());
    if (!p->contains("name")) return Fail("缺少参数name");
    if (!(*p)["name"].is_string()) return Fail("name参数错误");
    const std::string name = (*p)["name"].get<std::string>();
    // A delete is a change to an empty member list, so it shares the engine notice and the log row
    // with the imports.
    const lists::GroupMembers none;
    return UpdateGroups(
        r, name, none, [&](bool) -> Err {
            // Asked inside the callback, so a group still in use is refused with the reason as the
            // reply.
            if (auto why = InUse(name)) return Err(*why);
            return {};
        },
        language::Format("删除IP组-【%s】成功", name));
}

ResponsePtr Inset::GetByNameIp(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return Fail(p.err());
    const Json& given = p->value("name", Json());
    if (!given.is_string() && p->contains("name")) return Fail("name参数错误");
    // A missing name becomes empty text and gets the same reply as an empty one; a name of another
    // kind was refused above.
    const std::string name = given.is_string() ? given.get<std::string>() : std::string();
    if (name.empty()) return Fail("名称不能为空");
    auto groups = Groups();
    if (!groups.ok()) return Fail(lists::kReadFailed);
    auto it = groups->find(name);
    if (it == groups->end()) return Fail("不存在该IP组");
    Json ips = Json::array();
    for (const auto& m : it->second) ips.push_back(m.Ip);
    return Success(ips);
}

ResponsePtr Inset::IpList(core::Request&) {
    auto groups = Groups();
    if (!groups.ok()) return Fail(groups.err());
    Json out = Json::object();
    for (const auto& [name, members] : *groups) {
        Json ips = Json::array();
        for (const auto& m : members) ips.push_back(m.Ip);
        out[name] = std::move(ips);
    }
    return Success(out);
}

ResponsePtr Inset::IpNameList(core::Request&) {
    // The names only: a group of a million members is read past, never held.
    auto names = lists::GroupNames(GroupPath());
    if (!names.ok()) return Fail(names.err());
    Json out = Json::array();
    for (auto& name : *names) out.push_back(std::move(name));
    return Success(out);
}

// Filters by keyword, sorts, then cuts out one page. A page with no rows is answered with null,
// not with an empty array.
ResponsePtr Inset::GetMaliciousIpList(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return Fail(p.err());
    for (const char* k : {"p", "p_size", "sort"})
        if (p->contains(k) && !(*p)[k].is_number()) return Fail(std::string(k) + " parameter error");
    if (p->contains("keyword") && !(*p)["keyword"].is_string()) return Fail("keyword parameter error");
    int64_t page = pub::InterfaceToInt(p->value("p", Json()));
    int64_t size = pub::InterfaceToInt(p->value("p_size", Json()));
    const int64_t sort = pub::InterfaceToInt(p->value("sort", Json()));
    const std::string keyword = pub::InterfaceToString(p->value("keyword", Json()));
    // Page 0 asks for the list unpaged: it becomes page 1 with room for 1000000 rows, whatever
    // p_size said.
    if (page == 0) {
        page = 1;
        size = 1000000;
    }
    // From here on page is at least 1 and size at least 1, so the start computed below cannot be
    // negative.
    if (page < 0 || size <= 0) return Success(Json());

    Json all = Json::object();
    // An unreadable file or a JSON null leaves the list empty, while text that does not decode or
    // another kind of value is an error.
    if (auto text = pub::ReadFileBytes(MaliciousPath()); text.ok()) {
        auto j = JsonDecode(*text);
        if (!j.ok()) return Fail(j.err());
        if (j->is_object()) all = std::move(*j);
        else if (!j->is_null()) return Fail(std::string("not an object: ") + JsonKindName(*j));
    }
    struct View {
        std::string ip;
        int64_t release_time;
    };
    std::vector<View> views;
    for (const auto& [ip, info] : all.items()) {
        // An empty keyword is found in every text, so it keeps all rows.
        if (ip.find(keyword) == std::string::npos) continue;
        // An entry whose value is no object is still listed, with release time 0.
        int64_t release = 0;
        if (info.is_object()) release = pub::InterfaceToInt(info.value("release_time", Json()));
        views.push_back({ip, release});
    }
    if (sort == 1) std::sort(views.begin(), views.end(), [](const View& a, const View& b) { return a.ip < b.ip; });
    if (sort == 2) std::sort(views.begin(), views.end(), [](const View& a, const View& b) { return a.ip > b.ip; });
    if (sort == 3 || sort == 4)
        std::sort(views.begin(), views.end(), [](const View& a, const View& b) { return a.release_time > b.release_time; });

    // Page and size come from the request, and their product can exceed 64 bits, hence the wider
    // type. With 45 rows, page 3 of size 20 starts at 40 and ends at min(45, 60) = 45, giving 5
    // rows; page 4 would start at 60, past the end, and gets null.
    const __int128 first = static_cast<__int128>(page - 1) * size;
    if (views.empty() || first >= static_cast<__int128>(views.size())) return Success(Json());
    const size_t last = static_cast<size_t>(std::min<__int128>(views.size(), static_cast<__int128>(page) * size));
    Json out = Json::array();
    for (size_t i = static_cast<size_t>(first); i < last; ++i) {
        Json v = JsonRecord();
        v["ip"] = views[i].ip;
        v["release_time"] = views[i].release_time;
        out.push_back(std::move(v));
    }
    return Success(out);
}

void RegisterInset() {
    // Registered by address, so the instance is static and stays valid until the program ends.
    static Inset instance;
    core::RegisterModule(&instance, "Inset",
                         {PL_METHOD(Inset, SetIpGroup), PL_METHOD(Inset, EditIpGroup), PL_METHOD(Inset, DelIpGroup),
                          PL_METHOD(Inset, GetByNameIp), PL_METHOD(Inset, IpList), PL_METHOD(Inset, IpNameList),
                          PL_METHOD(Inset, GetMaliciousIpList)});
}

}  // namespace pl::modules
