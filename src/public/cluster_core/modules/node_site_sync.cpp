// Node handler SiteSync: a node never renders a site; it puts the master's finished files in place
// (tested by nginx first, the previous files back when nginx refuses), removes sites the master
// dropped, and serves the master's site screens with its logs and live figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/domains.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/file_undo.h"
#include "public/files.h"
#include "public/public.h"
#include "public/region_rules.h"
#include "public/site_access.h"
#include "public/site_create.h"
#include "types/sync_site.h"

namespace pl::cluster_core {
namespace {

namespace fs = std::filesystem;
using core::Fail;
using core::Success;

constexpr const char* kBadComponent = "参数错误：站点ID、日志类型或文件名不合法";

// One site change at a time on this node: a refused test puts files back that another change
// must not be writing meanwhile.
std::mutex& ChangeMutex() {
    static std::mutex mu;
    return mu;
}

std::string VhostFile(const std::string& id) { return pub::Paths().nginx_vhost_dir + id + ".conf"; }
std::string UserFile(const std::string& id) { return pub::Paths().nginx_user_dir + "/" + id + ".conf"; }
std::string CertDir(const std::string& id) { return pub::Paths().nginx_cert_dir + "/" + id; }
std::string AccessLog(const std::string& id) { return pub::Paths().nginx_logs_dir + id + ".log"; }
std::string ErrorLog(const std::string& id) { return pub::Paths().nginx_logs_dir + id + ".error.log"; }
std::string SiteLog(const std::string& id, const std::string& types) {
    return types == "error" ? ErrorLog(id) : AccessLog(id);
}
std::string HistoryDir(const std::string& id, const std::string& types) {
    return pub::Paths().history_backups + "logs/" + id + "/" + types + "_log";
}

// Writes a file whole under its engine file lock with the given mode.
Err WriteLocked(const std::string& path, std::string_view bytes, mode_t mode) {
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock) return lock.err();
    if (Err e = common::WriteFileAtomic(path, bytes, mode)) return e;
    // An existing file keeps its bits on rename; a key must not stay readable by others.
    if (::chmod(path.c_str(), mode) != 0) return Err::FromErrno("chmod " + path);
    return {};
}

// Puts the master's files of one site in place. Everything written is remembered first; when
// nginx refuses the new text the previous files come back and nginx's message is the error.
Err UpdateSiteConfig(const types::SyncSite& site) {
    std::lock_guard change(ChangeMutex());
    const std::string id = site.SiteId;
    const std::string user = UserFile(id), vhost = VhostFile(id), cert = CertDir(id);
    const std::string key = cert + "/privkey.pem", chain = cert + "/fullchain.pem";
    pub::FileUndo undo;
    auto failed = [&undo](Err e) {
        undo.Restore();
        return e;
    };
    for (const auto& dir : {pub::Paths().nginx_user_dir, pub::Paths().nginx_vhost_dir, pub::Paths().nginx_cert_dir})
        if (Err e = common::MkdirAll(dir)) return e;
    // The folder first: undone last, once the files in it are gone again.
    undo.SaveDir(cert);
    for (const auto& path : {user, vhost, key, chain})
        if (Err e = undo.Save(path)) return e;
    if (Err e = WriteLocked(user, site.UserInclude, 0644)) return failed(e);
    if (Err e = WriteLocked(vhost, site.MasterConf, 0644)) return failed(e);
    if (Err e = common::MkdirAll(cert, 0700)) return failed(e);
    if (::chmod(cert.c_str(), 0700) != 0) return failed(Err::FromErrno("chmod " + cert));
    if (Err e = WriteLocked(key, site.PrivateKey, 0600)) return failed(e);
    if (Err e = WriteLocked(chain, site.FullChain, 0644)) return failed(e);

    // domains.json is shared: only this site's entry comes back.
    auto before = pub::GetDomainEntry(id);
    undo.OnUndo([id, before] { (void)pub::WriteDomain(before ? *before : std::vector<std::string>{}, id); });
    if (Err e = pub::WriteDomain(site.Domains.value_or(std::vector<std::string>{}), id)) return failed(e);

    if (!site.SiteIdContent.empty()) {
        // The registry is read as an object of site ids; a text that is none would break it.
        auto registry = JsonDecode(site.SiteIdContent);
        if (!registry) return failed(registry.err());
        if (!registry->is_object()) return failed(Err("siteid.json: not an object"));
        const std::string& path = pub::Paths().site_id_file;
        if (Err e = undo.Save(path)) return failed(e);
        if (Err e = common::MkdirAll(fs::path(path).parent_path().string())) return failed(e);
        if (Err e = pub::WriteEngineFile(path, site.SiteIdContent)) return failed(e);
    }

    if (Err e = pub::TestNginx()) return failed(e);
    undo.Forget();
    return pub::ReloadTestedNginx();
}

// A paused site: its serving text goes, everything else stays for its return (a later
// "modify" with the text).
Err PauseSite(const std::string& id) {
    std::lock_guard change(ChangeMutex());
    const std::string vhost = VhostFile(id);
    if (!common::PathExists(vhost)) return {};
    pub::FileUndo undo;
    if (Err e = undo.Save(vhost)) return e;
    {
        auto lock = pub::EngineFileLock::Acquire(vhost);
        if (!lock) return lock.err();
        if (::unlink(vhost.c_str()) != 0) return Err::FromErrno("remove " + vhost);
    }
    if (Err e = pub::TestNginx()) {
        undo.Restore();
        return e;
    }
    undo.Forget();
    return pub::ReloadTestedNginx();
}

// Removes one site's files and entries from this node.
Err DeleteSite(const std::string& id) {
    std::lock_guard change(ChangeMutex());
    if (Err e = pub::DeleteSiteId(id)) {
        std::fprintf(stdout, "%s\n", e.Error().c_str());
        std::fflush(stdout);
        return e;
    }
    for (const std::string& path : {VhostFile(id), CertDir(id), AccessLog(id), ErrorLog(id),
                                    common::HostPath("/www/palisor/wwwroot/" + id), UserFile(id)}) {
        logging::Debug("删除文件:", path);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        if (path == VhostFile(id) || path == UserFile(id)) {
            auto lock = pub::EngineFileLock::Acquire(path);
            fs::remove_all(path, ec);
        } else {
            fs::remove_all(path, ec);
        }
    }
    (void)pub::DelSiteIdDomainFile(id);
    if (Err e = pub::UpdateJsonFile(pub::Paths().waf_site, [&id](Json& v) -> Err {
            if (!v.is_object()) return Err("site.json: not an object");
            v.erase(id);
            return {};
        }))
        return e;
    if (!pub::DelSiteRegion(id, pub::Paths().region_rules.first))
        (void)pub::DelSiteRegion(id, pub::Paths().region_rules.second);
    logging::Debug("删除网站成功");
    return pub::ReloadNginx();
}

// A site id, log kind or file name becomes a path part: one plain component only.
bool Plain(const std::string& part) { return common::IsPlainComponent(part); }

}  // namespace

core::ResponsePtr SiteSync::SyncSiteContent(const Json& data) {
    types::SyncSite site;
    if (Err e = MapToStruct(data, site)) return Fail(e);
    if (site.Types != "delete" && site.Types != "modify") return Success("success");
    if (!Plain(site.SiteId)) return Fail(kBadComponent);
    if (site.Types == "delete") {
        logging::Debug("删除站点id为------------------", site.SiteId);
        if (Err e = DeleteSite(site.SiteId)) return Fail(e);
    } else if (site.MasterConf.empty()) {
        // The master serves no text for a paused site; neither does the node.
        if (Err e = PauseSite(site.SiteId)) return Fail(e);
    } else if (Err e = UpdateSiteConfig(site)) {
        return Fail(e);
    }
    return Success("success");
}

core::ResponsePtr SiteSync::GetRealTimeData(const Json& data) {
    std::vector<std::string> ids;
    if (Err e = MapToStruct(data, ids)) return Fail(e);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::shared_mutex mu;
    Json result = Json::object();
    // A handful of sites at a time: each asks the engine with its own time limit.
    core::RecoveryGoroutineGroup tasks(8);
    for (const auto& id : ids) {
        tasks.Immediate([&, id] {
            const pub::SiteRealTimeInfo info = pub::ToRealTimeInfo(id, pub::GetSingleSiteAccess(id));
            std::unique_lock lk(mu);
            result[id] = ToJson(info);
        });
    }
    tasks.Wait();
    return Success(result);
}

core::ResponsePtr SiteSync::GetSiteLog(const Json& data) {
    types::SyncSite in;
    if (Err e = MapToStruct(data, in)) return Fail(e);
    if (!Plain(in.SiteId)) return Fail(kBadComponent);
    auto text = pub::Tail(SiteLog(in.SiteId, in.Types), 1000);
    if (!text) return Fail("");
    return Success(*text);
}

core::ResponsePtr SiteSync::GetFilesInDirectory(const Json& data) {
    types::SyncSite in;
    if (Err e = MapToStruct(data, in)) return Fail(e);
    if (!Plain(in.SiteId) || !Plain(in.Types)) return Fail(kBadComponent);
    std::error_code ec;
    fs::directory_iterator it(HistoryDir(in.SiteId, in.Types), ec);
    if (ec) {
        logging::Error("err1----:", ec.message());
        return Fail(ec.message());
    }
    std::vector<Json> files;
    for (const auto& entry : it) {
        if (entry.is_directory(ec)) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) {
            const Err e = Err::FromErrno("stat " + entry.path().string());
            logging::Error("err2----:", e.Error());
            return Fail(e);
        }
        Json f = JsonRecord();
        f["name"] = entry.path().filename().string();
        f["timestamp"] = static_cast<int64_t>(st.st_mtime);
        f["size"] = static_cast<int64_t>(st.st_size);
        files.push_back(std::move(f));
    }
    std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
        return a["timestamp"].get<int64_t>() > b["timestamp"].get<int64_t>();
    });
    Json list = Json::array();
    for (auto& f : files) list.push_back(std::move(f));
    return Success(list);
}

core::ResponsePtr SiteSync::ClearSiteLog(const Json& data) {
    types::SyncSite in;
    if (MapToStruct(data, in)) return Fail("清空失败");
    if (!Plain(in.SiteId)) return Fail(kBadComponent);
    // Emptied in place: nginx keeps the log open and goes on writing into the same file.
    const int fd = ::open(SiteLog(in.SiteId, in.Types).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) return Fail("清空失败");
    ::close(fd);
    return Success("操作成功");
}

core::ResponsePtr SiteSync::ClearHistorySiteLog(const Json& data) {
    types::SyncSite in;
    if (MapToStruct(data, in)) return Fail("删除失败");
    if (!Plain(in.SiteId) || !Plain(in.Types) || !Plain(in.FileName)) return Fail(kBadComponent);
    const std::string path = HistoryDir(in.SiteId, in.Types) + "/" + in.FileName;
    if (::unlink(path.c_str()) != 0) {
        logging::Error(Err::FromErrno("remove " + path).Error());
        return Fail("删除失败");
    }
    return Success("操作成功");
}

void RegisterSiteSyncHandlers(ClusterLower& agent) {
    static SiteSync handler;
    agent.RegisterModule(&handler, "SiteSync",
                         {PL_METHOD(SiteSync, SyncSiteContent), PL_METHOD(SiteSync, GetRealTimeData),
                          PL_METHOD(SiteSync, GetSiteLog), PL_METHOD(SiteSync, GetFilesInDirectory),
                          PL_METHOD(SiteSync, ClearSiteLog), PL_METHOD(SiteSync, ClearHistorySiteLog)});
}

}  // namespace pl::cluster_core
