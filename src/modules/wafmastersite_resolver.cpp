// The origin host-name watch switch of a site and the two site pickers of the front end.
#include <optional>

#include "core/common/json.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "modules/site_record.h"
#include "modules/wafmastersite.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/params.h"
#include "public/database.h"
#include "public/db/query.h"
#include "public/db_helpers.h"
#include "public/origin_watch.h"
#include "types/site.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;

// A whole number given as a number or as a text holding one.
std::optional<int64_t> WholeNumber(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        // A float counts only when nothing is lost on the way through int64_t: 3.0 gives 3, while
        // 3.5 becomes 3, no longer equals itself and gives nullopt.
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string t = common::TrimSpace(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        // stoll stops at the first character it can't use, so used is compared with the full
        // length: "10" gives 10, but "10s" stops at 2 of 3 characters and falls through to
        // nullopt. Text that holds no number or is out of range makes stoll throw, which ends in
        // nullopt too.
        size_t used = 0;
        try {
            const long long n = std::stoll(t, &used);
            if (used == t.size()) return n;
        } catch (...) {
        }
    }
    return std::nullopt;
}

// Requests page 1 with 10,000 rows, so both pickers get their list in one call instead of paging.
// The total they return is the length of the list they built, not a count taken from the table.
Json PageParams() {
    Json p = Json::object();
    p["p"] = 1;
    p["p_size"] = 10000;
    return p;
}

}  // namespace

// Status 1 resolves the site's origin hosts and stores the answer in site_return_domain_check; any
// other whole number deletes the site's row. Input, site and host answer are all checked before
// the first write, so a refused request leaves the table as it was.
ResponsePtr Wafmastersite::ModifyResolver(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    auto checked = pub::CheckRequiredParams(*params, {"site_id", "status", "inspection_time"}, "参数错误");
    if (!checked.ok()) return Fail(checked.err());
    const Json& p = *checked;
    // Checked before get<std::string>(), which throws on a value of another type.
    if (!p["site_id"].is_string()) return Fail("参数错误");
    const std::string site_id = p["site_id"].get<std::string>();
    const auto status = WholeNumber(p["status"]);
    const auto inspection = WholeNumber(p["inspection_time"]);
    // The optionals are tested for presence, not for their value, so a status of 0 passes here and
    // reaches the delete branch. The inspection time has to be a whole number even when the watch
    // is switched off.
    if (site_id.empty() || !status || !inspection) return Fail("参数错误");

    // The lookup serves two ends: it refuses an id without a site, and it supplies the name for
    // the operation log.
    auto row = pub::M("site_info").Field({"site_name"}).Where("site_id", site_id).Find();
    if (!row.ok()) return Fail(row.err());
    if (!row->is_object()) return Fail("网站【" + site_id + "】不存在");
    const std::string site_name = pub::InterfaceToString((*row)["site_name"]);

    if (*status == 1) {
        auto hosts = pub::GetSiteReturnDomain(site_id);
        if (!hosts.ok()) return Fail(hosts.err());
        // Resolved before anything is stored, so the row carries the answer that held when the
        // watch was switched on. An empty answer means there is nothing to watch and is refused.
        auto answer = pub::GetDomainParse(*hosts);
        if (!answer.ok()) return Fail(answer.err());
        if (answer->empty()) return Fail("此站点无回源域名，无法开启自动巡检回源域名解析变化");
        auto text = pub::EncodeHostAnswer(*answer);
        if (!text.ok()) return Fail(text.err());
        // The count chooses between update and insert, so switching on a watch that already has a
        // row refreshes its interval and parse_info instead of adding a second row.
        auto held = pub::M("site_return_domain_check").Where("site_id", site_id).Count(true);
        if (!held.ok()) return Fail(held.err());
        Json row = Json::object();
        row["status"] = 1;
        row["inspection_time"] = *inspection;
        row["parse_info"] = *text;
        if (*held > 0) {
            logging::Error("更新回源域名解析信息", site_id);
            auto u = pub::M("site_return_domain_check").Where("site_id", site_id).Update(row);
            if (!u.ok()) {
                logging::Error("更新回源域名解析信息失败", u.err());
                return Fail(u.err());
            }
            logging::Error("更新回源域名解析信息成功");
        } else {
            // Only a new row needs the id; the update above finds its row by it.
            row["site_id"] = site_id;
            if (auto i = pub::M("site_return_domain_check").Insert(row); !i.ok()) return Fail(i.err());
        }
    } else {
        if (auto d = pub::M("site_return_domain_check").Where("site_id", site_id).Delete(); !d.ok()) return Fail(d.err());
    }
    (void)pub::WriteOptLog(site_name + "网站-回源域名地址巡检成功", 8, pub::GetUid(r));
    return Success("配置成功");
}

// Takes no parameters and copies three fields of each row into a fresh item, with the id and name
// as text and the creation time as an integer, whatever types the database layer hands back.
ResponsePtr Wafmastersite::GetSiteIdAndName(core::Request&) {
    auto q = pub::M("site_info").Field({"site_id", "site_name", "create_time"}).Order("site_name", "DESC");
    auto page = pub::SimplePage(q, PageParams());
    if (!page.ok()) return Fail("获取列表失败：" + page.err().Error());
    Json list = Json::array();
    for (const auto& row : (*page)["list"]) {
        Json item = JsonRecord();
        item["site_id"] = pub::InterfaceToString(row["site_id"]);
        item["site_name"] = pub::InterfaceToString(row["site_name"]);
        item["create_time"] = pub::InterfaceToInt64(row["create_time"]);
        list.push_back(std::move(item));
    }
    Json out = Json::object();
    // The size has to be read before the next line moves the list away.
    out["total"] = list.size();
    out["list"] = std::move(list);
    return Success(out);
}

// Lists the distinct domains of one site in descending order. Filtering happens here after the
// query, so total counts the entries left over and can be lower than the number of rows read.
ResponsePtr Wafmastersite::GetSiteidAndDomains(core::Request& r) {
    auto params = core::GetParamsFromRequest(r);
    if (!params.ok()) return Fail(params.err());
    pub::ParamReader in(*params);
    const std::string site_id = common::TrimSpace(in.Text("site_id"));
    const std::string types = common::TrimSpace(in.Text("types"));
    // One check after both reads is enough, because the reader remembers a bad value and builds
    // the refusal itself.
    if (in.bad()) return in.Refuse();
    auto q = pub::M("site_check").Field({"distinct domain_string"}).Where("site_id = ?", site_id).Order("domain_string", "DESC");
    auto page = pub::SimplePage(q, PageParams());
    if (!page.ok()) return Fail("获取列表失败：" + page.err().Error());
    logging::Error("res:", JsonDump((*page)["list"]));
    Json list = Json::array();
    for (const auto& row : (*page)["list"]) {
        const std::string d = pub::InterfaceToString(row["domain_string"]);
        // Plain IPv4 addresses are dropped for every value of types.
        if (pub::IsIpv4(d)) continue;
        if (types == "http" && d.rfind("*.", 0) == 0) continue;
        Json item = JsonRecord();
        item["domain_string"] = d;
        list.push_back(std::move(item));
    }
    Json out = Json::object();
    out["total"] = list.size();
    out["list"] = std::move(list);
    return Success(out);
}

}  // namespace pl::modules
