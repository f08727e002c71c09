#include "modules/site_rerender.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/logging/logging.h"
#include "modules/site_change.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/file_undo.h"
#include "public/files.h"
#include "types/site.h"

namespace pl::modules {
namespace {

constexpr size_t kRowsPerQuery = 500;
// Refused sites taken back one at a time before the rest is given up as one.
constexpr int kMaxRetests = 10;

// The stored records of the ids, a query per few hundred; the first row of an id counts.
std::map<std::string, Json> Rows(const std::vector<std::string>& ids, size_t from, size_t to) {
    std::map<std::string, Json> out;
    Json chunk = Json::array();
    for (size_t i = from; i < to; ++i) chunk.push_back(ids[i]);
    auto rows = pub::M("site_info").Field(SiteInfoColumns()).WhereIn("site_id", chunk).Order("id", "ASC").Select();
    if (!rows.ok()) {
        logging::Error("取网站信息失败：", rows.err());
        return out;
    }
    for (auto& r : *rows) out.emplace(pub::InterfaceToString(r["site_id"]), std::move(r));
    return out;
}

using FileText = std::pair<std::string, std::optional<std::string>>;  // a path and its text; nullopt: no file

// Whether the file already is as wanted.
Result<bool> AsWanted(const std::string& path, const std::optional<std::string>& want) {
    auto now = pub::ReadFileBytes(path);
    if (!now.ok() && !pub::IsNotExist(now.err())) return now.err();
    if (!now.ok()) return !want.has_value();
    return want && *now == *want;
}

Err ApplyFileText(const FileText& file) {
    const auto& [path, want] = file;
    if (want) return pub::WriteEngineFile(path, *want);
    pub::RemoveFile({path});
    return {};
}

struct Change {
    std::string site;
    pub::FileUndo undo;  // this site's files alone, to take back its refusal
    std::vector<FileText> writes;
};

}  // namespace

RerenderReport RerenderSitesTogether(const std::vector<std::string>& site_ids) {
    const auto started = std::chrono::steady_clock::now();
    auto lock = LockSiteChanges();
    RerenderReport report;
    report.sites = site_ids.size();
    std::map<std::string, std::unique_ptr<Change>> changes;
    for (size_t from = 0; from < site_ids.size(); from += kRowsPerQuery) {
        const size_t to = std::min(site_ids.size(), from + kRowsPerQuery);
        const auto rows = Rows(site_ids, from, to);
        for (size_t i = from; i < to; ++i) {
            const std::string& id = site_ids[i];
            auto c = std::make_unique<Change>();
            c->site = id;
            Err e;
            try {
                auto row = rows.find(id);
                auto site = row == rows.end() ? Result<types::SiteJson>({}, Err("网站【" + id + "】不存在"))
                                              : SiteJsonToBack(row->second);
                if (!site.ok()) {
                    e = site.err();
                } else if (!common::IsPlainComponent(id)) {
                    e = Err("参数错误");
                } else {
                    // A paused site has no vhost file and keeps its user include as it is.
                    std::vector<FileText> files;
                    if (site->Status == 0) {
                        files.emplace_back(SiteVhostPath(id), std::nullopt);
                    } else {
                        // The include first: a vhost never names an include that is not there.
                        files.emplace_back(SiteUserIncludePath(id), site->Server.UserIncludeText);
                        files.emplace_back(SiteVhostPath(id), RenderSiteConf(*site));
                    }
                    for (auto& file : files) {
                        auto same = AsWanted(file.first, file.second);
                        if (!same.ok()) e = same.err();
                        else if (!*same) e = c->undo.Save(file.first);
                        if (e) break;
                        if (!*same) c->writes.push_back(std::move(file));
                    }
                }
            } catch (const std::exception& ex) {
                e = Err(ex.what());
            }
            if (e) {
                ++report.failed;
                logging::Error("Error :", "[" + id + "]", e);
                continue;
            }
            if (!c->writes.empty()) changes[id] = std::move(c);
        }
    }

    // What this run writes is recorded before the first write: a kill before the test and
    // reload are over is undone at the next start (which renders again and tests).
    pub::FileUndo all;
    if (!changes.empty()) {
        Err e = RecordSiteChange(all, kRerenderRecord);
        if (!e) {
            all.Hold();
            for (const auto& [id, c] : changes)
                for (const auto& file : c->writes)
                    if (!e) e = all.Save(file.first);
            if (!e) e = all.Flush();
        }
        if (e) {
            logging::Error("网站配置重新生成失败，" + std::to_string(changes.size()) + "个网站保持原配置：", e);
            report.failed += changes.size();
            changes.clear();
        }
    }
    for (auto it = changes.begin(); it != changes.end();) {
        Err e;
        for (const auto& file : it->second->writes)
            if (!e) e = ApplyFileText(file);
        if (!e) {
            ++it;
            continue;
        }
        it->second->undo.Restore();
        ++report.failed;
        logging::Error("Error :", "[" + it->first + "]", e);
        it = changes.erase(it);
    }

    bool passed = false;
    while (!changes.empty()) {
        ++report.tests;
        const Err e = pub::TestNginx();
        if (!e) {
            passed = true;
            break;
        }
        // nginx stops at the first file it refuses.
        const auto named = RefusedSites(e.Error());
        auto it = named.empty() ? changes.end() : changes.find(named.front());
        if (it == changes.end() || report.tests > kMaxRetests) {
            // Not a text of this run that nginx names: none of it is kept.
            logging::Error("网站配置重新生成后nginx测试失败，" + std::to_string(changes.size()) + "个网站保持原配置：", e);
            for (auto& [id, c] : changes) {
                c->undo.Restore();
                logging::Error("Error :", "[" + id + "]", "保持原配置");
            }
            report.refused += changes.size();
            changes.clear();
            break;
        }
        it->second->undo.Restore();
        logging::Error("Error :", "[" + it->first + "]", e);
        ++report.refused;
        changes.erase(it);
    }
    report.changed = changes.size();
    if (passed) {
        const Err e = pub::ReloadTestedNginx();
        if (e) logging::Error("重载nginx失败：", e);
        report.reloaded = !e;
    }
    for (auto& [id, c] : changes) c->undo.Forget();
    // Tested and reloaded, or taken back site by site: nothing is left for a start to undo.
    all.Forget();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logging::Info("网站配置重新生成完成：共" + std::to_string(report.sites) + "个网站，更新" +
                  std::to_string(report.changed) + "个，拒绝" + std::to_string(report.refused) + "个，失败" +
                  std::to_string(report.failed) + "个，nginx测试" + std::to_string(report.tests) + "次，用时" +
                  std::to_string(seconds) + "秒");
    return report;
}

}  // namespace pl::modules
