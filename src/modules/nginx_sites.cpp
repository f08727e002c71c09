// Nginx routes of whole file-held sites (create, edit, delete, list, live figures, settings)
// and of their logs and log archives.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "core/tasks.h"
#include "modules/customize.h"
#include "modules/nginx.h"
#include "modules/nginx_internal.h"
#include "public/db_helpers.h"
#include "public/files.h"
#include "public/process_control.h"
#include "public/shell.h"
#include "public/site_access.h"
#include "public/site_create.h"
#include "public/site_edit.h"
#include "public/site_list.h"
#include "public/site_log_slice.h"
#include "public/site_ssl.h"
#include "public/vendor_reports.h"
#include "public/waf_config.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using namespace nginx_detail;

// Live-figure tasks of one request at a time.
constexpr int kFigureTasks = 16;

// Serves the life of whole sites and the reading of their logs. Changing routes check their
// parameters, let a pub function do the work and then run follow-up steps such as engine notice,
// last good copies and log row; reading routes turn pub rows into JSON. Deleting a site also drops
// its custom-rule links, which CustomizeInstance holds apart from the site. The live figures are
// gathered by parallel tasks that fill one shared vector under LiveFiguresLock.
struct ReplaceOpenIn {
    std::string SiteId;
    PL_RECORD(ReplaceOpenIn, PL_FIELD(SiteId, "site_id"))
};

// The site's content-replacement switch in replacement.json; false when absent or unreadable.
bool ReplaceOpen(const std::string& site_id) {
    // Read afresh on each call, so a change to the file shows in the next reply.
    auto text = pub::ReadFileBytes(common::HostPath("/www/palisor/nginx/conf.d/waf/rule/replacement.json"));
    if (!text.ok()) return false;
    auto all = JsonDecode(*text);
    if (!all.ok() || !all->is_object()) return false;
    auto it = all->find(site_id);
    if (it == all->end() || !it->is_object()) return false;
    auto open = it->find("open");
    // The kind is tested before the value is taken, so "open": 1 or "open": "true" counts as off.
    return open != it->end() && open->is_boolean() && open->get<bool>();
}

// The port after the first ":" of a site name, when it is one.
std::string NamePort(const std::string& site_name) {
    // "example.com:8443" gives "8443"; a name without a colon, or with something after it that
    // CheckedPort refuses, gives "". Callers treat "" as no port.
    const size_t colon = site_name.find(':');
    if (colon == std::string::npos) return {};
    auto port = pub::CheckedPort(site_name.substr(colon + 1));
    return port.ok() ? *port : std::string();
}

}  // namespace

ResponsePtr Nginx::CreateSite(core::Request& r) {
    Params in(r, {"domain", "ip_list", "sitename", "is_https", "fullchain", "privkey", "cdn", "polling_algorithm",
                  "host"});
    // Stops on a missing name before the fields are read. The second check below catches values of
    // the wrong kind, which show up only through those reads.
    if (in.bad()) return in.Bad();
    pub::AddSiteRequest q;
    q.domains = in.List("domain");
    q.origins = in.List("ip_list");
    q.site_name = in.Text("sitename");
    q.https = in.Flag("is_https");
    q.fullchain = in.Text("fullchain");
    q.privkey = in.Text("privkey");
    q.cdn = in.Flag("cdn");
    q.polling_algorithm = in.Text("polling_algorithm");
    q.host = in.Text("host");
    if (in.bad()) return in.Bad();
    // $host is the nginx variable for the host name of the incoming request, so an empty field
    // makes the origin see the name the visitor used.
    if (q.host.empty()) q.host = "$host";
    if (Err e = pub::AddSite(q)) return Fail(e);
    // Runs after AddSite, so a refused site opens no port. A site name without a port skips the
    // step.
    if (const std::string port = NamePort(q.site_name); !port.empty())
        if (Err e = pub::Process().AllowPort(port)) return Fail(e);
    RefreshCopies();
    pub::SubmitDaily();
    OptLog(r, "添加" + q.site_name + "网站成功");
    return Success("网站创建成功");
}

ResponsePtr Nginx::ModifySite(core::Request& r) {
    Params in(r, {"site_id", "sitename", "cdn", "polling_algorithm", "domain", "ip_list", "is_https", "privkey",
                  "fullchain"});
    if (in.bad()) return in.Bad();
    const std::string site_id = in.Name("site_id");
    pub::SiteEdit edit;
    edit.names = in.List("domain");
    edit.origins = in.List("ip_list");
    edit.tls = in.Flag("is_https");
    edit.site_name = in.Text("sitename");
    edit.fullchain = in.Text("fullchain");
    edit.privkey = in.Text("privkey");
    edit.cdn = in.Flag("cdn");
    edit.polling_algorithm = in.Text("polling_algorithm");
    if (in.bad()) return in.Bad();
    // restore is true when the failed edit had already changed files; FailRestoring then puts the
    // backup back before replying.
    auto [restore, err] = pub::ModifySiteJson(site_id, edit);
    if (err) return FailRestoring(site_id, restore, err, "回源配置失败，恢复站点配置失败");
    TellEngine();
    RefreshCopies();
    // The log row carries the name sent with the request, not the one the site had before.
    OptLog(r, "编辑" + edit.site_name + "网站成功");
    return Success("编辑网站成功");
}

ResponsePtr Nginx::DeleteSite(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    // Has to be read before the delete: afterwards the record is gone and the log row would have
    // no name.
    const std::string name = SiteName(site_id);
    // On failure the custom-rule links stay, since the site they belong to was not removed.
    if (Err e = pub::DeleteSite(site_id)) return Fail(e);
    // The site's custom-rule links go with it; the site itself is gone either way.
    if (Err e = CustomizeInstance().dropSite(site_id)) return Fail("删除网站的自定义规则失败：" + e.Error());
    TellEngine();
    RefreshCopies();
    OptLog(r, "删除" + name + "网站成功");
    return Success("删除成功");
}

ResponsePtr Nginx::ModifySiteInfo(core::Request& r) {
    Params in(r, {"site_id", "site_name"});
    const std::string site_id = in.Name("site_id");
    const std::string name = in.Text("site_name");
    if (in.bad()) return in.Bad();
    // Read before the rename, so the log row can show both the old and the new name.
    const std::string old = SiteName(site_id);
    if (Err e = pub::ModifySiteName(site_id, name)) return Fail(e);
    OptLog(r, "修改网站名称" + old + "为" + name + "成功");
    return Success("操作成功");
}

ResponsePtr Nginx::GetSites(core::Request& r) {
    Params in(r, {"p", "p_size", "search"});
    const int64_t p = in.Int("p");
    const int64_t size = in.Int("p_size");
    const std::string search = in.Text("search");
    if (in.bad()) return in.Bad();
    Json list = Json::array();
    for (const auto& row : pub::GetSitesInfo(search)) list.push_back(ToJson(row));
    // The search filter runs first and paging cuts the filtered list, so page numbers refer to
    // matches and not to all sites. The whole list is built for each page.
    return Success(pub::PaginateData(list, p, size));
}

ResponsePtr Nginx::DeleteAllSite(core::Request&) {
    auto ids = pub::GetSiteId();
    if (!ids.ok()) return Fail(ids.err());
    // One failed delete does not stop the loop. An Err that tests false means success, so links
    // are dropped just for sites that were removed. The ids were fetched beforehand and are not
    // read again while sites disappear.
    for (auto it = ids->begin(); it != ids->end(); ++it)
        if (!pub::DeleteSite(it.key())) (void)CustomizeInstance().dropSite(it.key());
    TellEngine();
    return Success("删除成功");
}

ResponsePtr Nginx::GetAllSsl(core::Request&) {
    Json list = Json::array();
    for (const auto& info : pub::GetAllSslInfo()) list.push_back(ToJson(info));
    return Success(list);
}

ResponsePtr Nginx::GetAllDomain(core::Request&) {
    auto rows = pub::GetAllDomain();
    if (!rows.ok()) return Fail(rows.err());
    Json list = Json::array();
    for (const auto& row : *rows) {
        Json one = Json::object();
        // Each row's columns become members of one object under their own names, so a new column
        // reaches the reply without a change here.
        for (const auto& [k, v] : row) one[k] = v;
        list.push_back(std::move(one));
    }
    return Success(list);
}

// Collects the figures of all sites in parallel and waits for the last one. Rows arrive in the
// order in which tasks finish, so the list has no fixed site order.
ResponsePtr Nginx::GetRealTimeData(core::Request&) {
    auto ids = pub::GetSiteId();
    if (!ids.ok()) {
        logging::Info("获取所有网站实时信息失败：", ids.err());
        return Fail(ids.err());
    }
    // Declared outside the task block because the tasks hold a reference to it; it must outlive
    // the group.
    std::vector<pub::SiteRealTimeInfo> rows;
    {
        core::RecoveryGoroutineGroup tasks(kFigureTasks);
        for (auto it = ids->begin(); it != ids->end(); ++it) {
            // site_id is copied into the task since the iterator moves on while the task may still
            // be waiting to run. rows is shared by reference.
            tasks.Immediate([&rows, site_id = it.key()] {
                const pub::SiteRealTimeInfo info = pub::ToRealTimeInfo(site_id, pub::GetSingleSiteAccess(site_id));
                // Taken after the figures are ready, so the tasks gather in parallel and queue
                // just for the append. Moving the gathering below this line would make them run
                // one by one.
                std::unique_lock lock(pub::LiveFiguresLock());
                rows.push_back(info);
            });
        }
        // After this no task writes to rows any more, which is why the reads below take no lock.
        tasks.Wait();
    }
    // No sites gives null as data, not an empty list.
    if (rows.empty()) return Success(Json());
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(ToJson(row));
    return Success(list);
}

ResponsePtr Nginx::GetSiteSetting(core::Request& r) {
    std::string site_id;
    if (auto refused = OneSite(r, site_id)) return refused;
    auto view = pub::GetSingleSiteSetting(site_id);
    if (!view.ok()) return Fail(view.err());
    Json out = ToJson(*view);
    // A reference into out, so the defaults below land in the reply itself. They ensure that
    // waf_info is an object holding rewrite_url; a rewrite_url already present is kept.
    Json& waf = out["waf_info"];
    if (!waf.is_object()) waf = Json::object();
    if (!waf.contains("rewrite_url")) waf["rewrite_url"] = Json::object();
    return Success(out);
}

ResponsePtr Nginx::GetReplaceOpen(core::Request& r) {
    ReplaceOpenIn in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // An empty id is refused separately, before it could be used as a key in the file.
    if (in.SiteId.empty() || !common::IsPlainComponent(in.SiteId)) return Fail(kParamError);
    Json out = Json::object();
    out["replace_open"] = ReplaceOpen(in.SiteId);
    return Success(out);
}

// ---- logs ----

ResponsePtr Nginx::GetSiteLog(core::Request& r) {
    Params in(r, {"site_id", "types", "clear"});
    const std::string site_id = in.Name("site_id");
    const std::string kind = in.Text("types");
    const int64_t clear = in.Int("clear");
    if (in.bad()) return in.Bad();
    // Only 1 clears the log; another number falls through to reading it.
    if (clear == 1) {
        auto [ok, err] = pub::ClearSiteLog(site_id, kind);
        if (err) return Fail(err);
        return Success("清空成功");
    }
    return Success(pub::GetSiteLogInfo(site_id, kind));
}

ResponsePtr Nginx::GetLogList(core::Request& r) {
    Params in(r, {"site_id", "types"});
    const std::string site_id = in.Name("site_id");
    // Read with Name because it becomes part of the archive directory path, as the site id does.
    const std::string kind = in.Name("types");
    if (in.bad()) return in.Bad();
    auto files = pub::GetFilesInDirectory(pub::SiteLogArchiveDir(site_id, kind));
    // A directory that cannot be listed and an empty one get the same null reply, so a site with
    // no archives yet shows no error.
    if (!files.ok() || files->empty()) return Success(Json());
    Json list = Json::array();
    for (const auto& f : *files) list.push_back(ToJson(f));
    return Success(list);
}

// Serves or deletes one archive, chosen by two numeric switches. With neither at 1 it answers
// success and leaves the file alone.
ResponsePtr Nginx::DownloadLog(core::Request& r) {
    Params in(r, {"site_id", "types", "filename", "delete", "download"});
    const std::string site_id = in.Name("site_id");
    const std::string kind = in.Name("types");
    const std::string filename = in.Name("filename");
    const int64_t del = in.Int("delete");
    const int64_t download = in.Int("download");
    if (in.bad()) return in.Bad();
    // Three plain components make up the path, so it names one file directly inside that archive
    // directory.
    const std::string path = pub::SiteLogArchiveDir(site_id, kind) + "/" + filename;
    // Download goes first: with both switches at 1 the file is sent and not deleted.
    if (download == 1) {
        auto file = core::DownloadFile(path, filename);
        if (!file.ok()) return Fail(file.err());
        return *file;
    }
    if (del == 1) {
        // A file that is already gone counts as a failure, so deleting the same archive twice
        // reports an error the second time.
        if (std::remove(path.c_str()) != 0) return Fail("remove " + path + ": " + std::strerror(errno));
        return Success("删除成功");
    }
    return Success("操作成功");
}

}  // namespace pl::modules
