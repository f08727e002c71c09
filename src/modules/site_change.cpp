#include "modules/site_change.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "core/common/common.h"
#include "core/common/fault_point.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/logging/logging.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "public/database.h"
#include "public/db/mysql.h"
#include "public/db/query.h"
#include "public/file_undo.h"

namespace pl::modules {
namespace {

constexpr std::string_view kRecordSuffix = ".json";

std::string RecordDir() { return common::AbsPath("./data/site_changes"); }

// The site a record names; empty for a name that is no record of ours.
std::string RecordSite(const std::string& name) {
    if (name.size() <= kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) return {};
    std::string id = name.substr(0, name.size() - kRecordSuffix.size());
    return common::IsPlainComponent(id) ? id : std::string();
}

enum class Outcome { kKept, kUndone, kOpen };

// How the log names what a record changed.
std::string ChangeLabel(const std::string& id) {
    if (id == kRerenderRecord) return "网站配置重新生成";
    if (id == kForwardRecord) return "端口转发";
    return "网站【" + id + "】";
}

Outcome RecoverOne(const std::string& path, const std::string& id) {
    auto facts = pub::FileUndo::ReadRecordFacts(path);
    if (!facts.ok()) {
        logging::Error("读取网站变更记录失败：", path, facts.err());
        return Outcome::kOpen;
    }
    if (facts->sealed) {
        auto row = pub::M("site_info").Field(SiteInfoColumns()).Where("site_id", id).Find();
        if (!row.ok()) {
            logging::Error("读取网站变更记录失败：", row.err());
            return Outcome::kOpen;
        }
        if (*row == facts->witness) {
            // The commit happened: what it left to do is done before the record goes.
            if (facts->then == kThenDeleteSite) {
                if (std::string failed = FinishSiteDeletion(id); !failed.empty())
                    logging::Error("网站【" + id + "】已删除，清理未完成：", failed);
            }
            if (std::remove(path.c_str()) != 0) logging::Error("删除网站变更记录失败：", Err::FromErrno(path));
            logging::Info(ChangeLabel(id) + "的变更已提交，保留其文件");
            return Outcome::kKept;
        }
    }
    auto undone = pub::FileUndo::RestoreRecord(path);
    if (!undone.ok()) {
        logging::Error("撤销网站变更失败：", undone.err());
        return Outcome::kOpen;
    }
    logging::Info(ChangeLabel(id) + "的变更未提交，已撤销其文件");
    return Outcome::kUndone;
}

}  // namespace

Err SealSiteChange(db::MySql& tx, pub::FileUndo& undo) {
    if (!undo.Recorded()) return {};
    const std::string id = RecordSite(common::BaseName(undo.RecordPath()));
    auto row = tx.NewQuery().Table("site_info").Field(SiteInfoColumns()).Where("site_id", id).Find();
    if (!row.ok()) return row.err();
    return undo.Seal(*row);
}

std::unique_lock<std::mutex> LockSiteChanges() {
    static std::mutex mu;
    return std::unique_lock(mu);
}

Err RunSiteChange(const SiteChangeSteps& steps) {
    pub::FileUndo undo;
    return RunSiteChange(undo, steps, {});
}

Err RunSiteChange(pub::FileUndo& undo, const SiteChangeSteps& steps, const std::function<void()>& then) {
    bool commit_failed = false;
    auto r = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        Err e = steps(tx, undo);
        if (!e) e = SealSiteChange(tx, undo);
        if (!e) {
            common::FaultPoint("site-change", "commit");
            e = tx.Commit();
            commit_failed = static_cast<bool>(e);
        }
        if (e) {
            if (tx.InTransaction()) (void)tx.Rollback();
            return e;
        }
        common::FaultPoint("site-change", "committed");
        if (then) then();
        undo.Forget();
        return Json(nullptr);
    });
    if (r.ok()) return {};
    if (commit_failed && undo.Sealed()) {
        // Whether the commit reached the database, only the row can tell: the record decides, as
        // it would at the next start.
        const std::string path = undo.RecordPath();
        undo.Leave();
        const Outcome o = RecoverOne(path, RecordSite(common::BaseName(path)));
        if (o != Outcome::kOpen) (void)ReloadNginx();
        if (o == Outcome::kKept) return {};
        if (o == Outcome::kOpen) logging::Error("网站变更的提交结果未知，留待下次启动或变更时恢复：", r.err());
        return r.err();
    }
    if (undo.Restore()) (void)ReloadNginx();
    return r.err();
}

Err RecordSiteChange(pub::FileUndo& undo, const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return Err("参数错误");
    (void)RecoverSiteChanges();
    // A record the recovery could not settle is all that can still undo that change: a new
    // record in its place would lose it.
    const std::string path = RecordDir() + "/" + site_id + std::string(kRecordSuffix);
    if (common::PathExists(path)) return Err(ChangeLabel(site_id) + "上次的变更尚未恢复，请检查日志后重试");
    return undo.Record(path);
}

int RecoverSiteChanges() {
    std::vector<std::string> names;
    if (DIR* d = opendir(RecordDir().c_str())) {
        while (dirent* ent = readdir(d)) names.emplace_back(ent->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    // Records left open changed nothing now: only settled ones call for a reload, so a record
    // that stays open does not make every later change reload nginx.
    int settled = 0, undone = 0;
    for (const auto& name : names) {
        const std::string id = RecordSite(name);
        if (id.empty()) continue;
        try {
            const Outcome o = RecoverOne(RecordDir() + "/" + name, id);
            if (o != Outcome::kOpen) ++settled;
            if (o == Outcome::kUndone) ++undone;
        } catch (...) {
            logging::Error("恢复网站变更失败：", CurrentPanicTrace());
        }
    }
    if (settled > 0)
        if (Err e = ReloadNginx()) logging::Error("恢复网站变更后重载nginx失败：", e);
    return undone;
}

}  // namespace pl::modules
