#include "public/site_log_slice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/compress/zip.h"
#include "public/convert.h"
#include "public/engine_control.h"
#include "public/files.h"
#include "public/site_render.h"

namespace pl::pub {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKinds[] = {"access", "error", "slow"};

std::string LogsDir() { return common::HostPath("/www/palisor/nginx/logs/"); }
// Logs moved aside wait here (same file system) until they are archived; the base name stays,
// so it is the name inside the archive.
std::string StagingDir() { return LogsDir() + ".slicing/"; }
std::string ArchiveRoot(const std::string& site_id) {
    return common::HostPath("/www/palisor/vhost/history_backups/logs/" + site_id + "/");
}
std::string HistoryPath(const std::string& site_id) {
    return common::HostPath("/www/palisor/vhost/slice_log_json/" + site_id + ".json");
}
std::string LiveLogName(const std::string& site_id, const std::string& kind) {
    if (kind == "error") return site_id + ".error.log";
    if (kind == "slow") return site_id + ".slow.log";
    return site_id + ".log";
}

// Paths().slice_site_log, resolved at each use.
std::string ProgressPath() { return common::AbsPath("./logs/slice_site_log.log"); }

void Entry(const std::string& text) { (void)AppendFile(ProgressPath(), GetNowTimeStr() + text, false); }

std::string ErrText(const std::error_code& ec) { return ec.message(); }

// How long a moved log must stay unchanged before it is archived, and how long a run waits for
// that at most.
std::chrono::milliseconds g_quiet{2000};
std::chrono::milliseconds g_quiet_limit{60000};

// One log of one site in this run.
struct Turn {
    std::string live, staged, archive;
    bool moved = false;    // moved aside in this run (not a leftover of an earlier one)
    bool written = false;  // still growing when the wait ended: archived by a later run
};

struct SiteRun {
    std::string site_id;
    Json history;  // list
    Json names;    // this run's three archive paths
    std::vector<Turn> turns;
};

// The history of a site: a list; nothing when the file exists but is no readable list.
std::optional<Json> ReadHistory(const std::string& site_id) {
    const std::string path = HistoryPath(site_id);
    if (!common::PathExists(path)) return Json::array();
    auto text = ReadFileBytes(path);
    if (!text.ok()) return std::nullopt;
    auto list = JsonDecode(*text);
    if (!list.ok()) return std::nullopt;
    if (list->is_null()) return Json::array();
    if (!list->is_array()) return std::nullopt;
    return *list;
}

Result<std::vector<std::string>> SiteIds() {
    if (cluster_core::ClusterState() == 2) {
        const std::string path = common::HostPath("/www/palisor/nginx/conf.d/other/siteid.json");
        auto text = ReadFileBytes(path);
        if (!text.ok()) {
            Entry("读取文件失败:" + path + "\n退出日志切割任务" + text.err().Error());
            return text.err();
        }
        auto reg = JsonDecode(*text);
        if (!reg.ok() || !reg->is_object()) {
            Err e = reg.ok() ? Err("siteid.json is no JSON object") : reg.err();
            Entry("反序列化数据失败:" + path + "\n退出日志切割任务" + e.Error());
            return e;
        }
        std::vector<std::string> ids;
        for (auto it = reg->begin(); it != reg->end(); ++it) ids.push_back(it.key());
        return ids;
    }
    auto ids = GetSiteIdByDatabase();
    if (!ids.ok()) {
        Entry("读取网站列表失败:\n退出日志切割任务" + ids.err().Error());
        return ids.err();
    }
    return *ids;
}

// Makes the archive folders, moves each live log aside and notes what is to be archived.
std::optional<SiteRun> Prepare(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return std::nullopt;
    auto history = ReadHistory(site_id);
    if (!history) return std::nullopt;
    SiteRun run;
    run.site_id = site_id;
    run.history = std::move(*history);
    const std::string stamp = ReplaceDate(GetNowTimeStr());
    const std::string root = ArchiveRoot(site_id);
    run.names = Json::object();
    for (const char* kind : kKinds)
        run.names[kind] = root + kind + "_log/" + site_id + "_" + kind + "_" + stamp + ".log.zip";
    for (const std::string& dir : {root, root + "access_log", root + "error_log", root + "slow_log"}) {
        if (Err e = common::MkdirAll(dir, 0755)) Entry(" 创建目录失败:" + dir + "\n" + e.Error());
    }
    for (const char* kind : kKinds) {
        Turn t;
        t.live = LogsDir() + LiveLogName(site_id, kind);
        t.staged = StagingDir() + LiveLogName(site_id, kind);
        t.archive = run.names[kind].get<std::string>();
        if (common::PathExists(t.staged)) {
            // Left by a run that could not archive it: archive it now, the live log waits a day.
            run.turns.push_back(t);
            continue;
        }
        if (!common::PathExists(t.live)) {
            Entry(" 日志文件不存在:" + t.live + ",跳过此日志文件日志切割");
            continue;
        }
        if (!common::IsDir(root + kind + "_log")) continue;  // its folder failure is noted above
        std::error_code ec;
        fs::rename(t.live, t.staged, ec);
        if (ec) {
            Entry(" 压缩日志文件失败:" + t.live + "\n" + ErrText(ec));
            continue;
        }
        t.moved = true;
        run.turns.push_back(t);
    }
    return run;
}

// nginx did not reopen its logs: moved logs go back where nginx still writes them.
void PutBack(std::vector<SiteRun>& runs) {
    for (auto& run : runs) {
        for (auto& t : run.turns) {
            std::error_code ec;
            if (t.moved && !common::PathExists(t.live)) fs::rename(t.staged, t.live, ec);
        }
        run.turns.clear();
    }
}

// nginx creates a reopened log itself; one it does not write yet is created empty here, as the
// panel shows it (never truncating what nginx may have written meanwhile).
void Recreate(const std::vector<SiteRun>& runs) {
    for (const auto& run : runs) {
        for (const auto& t : run.turns) {
            if (!t.moved) continue;
            const int fd = ::open(t.live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
}

// A worker that had the log open before the reopen (one still finishing its requests) may go
// on writing into the moved file: wait until no moved file has grown for the quiet period.
void WaitUntilQuiet(std::vector<SiteRun>& runs) {
    using Clock = std::chrono::steady_clock;
    struct Watch {
        Turn* turn;
        off_t size;
        Clock::time_point changed;
    };
    const auto start = Clock::now();
    std::vector<Watch> watches;
    for (auto& run : runs)
        for (auto& t : run.turns) watches.push_back({&t, -1, start});
    if (watches.empty()) return;
    const auto poll = std::min<std::chrono::milliseconds>(g_quiet / 4, std::chrono::milliseconds(250));
    for (;;) {
        const auto now = Clock::now();
        bool quiet = true;
        for (auto& w : watches) {
            struct stat st {};
            const off_t size = ::stat(w.turn->staged.c_str(), &st) == 0 ? st.st_size : -1;
            if (size != w.size) {
                w.size = size;
                w.changed = now;
            }
            quiet = quiet && now - w.changed >= g_quiet;
        }
        if (quiet || now - start >= g_quiet_limit) break;
        std::this_thread::sleep_for(poll);
    }
    const auto now = Clock::now();
    for (auto& w : watches) w.turn->written = now - w.changed < g_quiet;
}

void Archive(SiteRun& run) {
    bool archived = false;
    for (const auto& t : run.turns) {
        if (t.written) {
            Entry(" 日志文件仍在写入，下次切割时压缩:" + t.staged);
            continue;
        }
        if (Err e = compress::Zip(t.archive, {t.staged})) {
            Entry(" 压缩日志文件失败:" + t.live + "\n" + e.Error());
            continue;
        }
        if (!common::PathExists(t.archive)) {
            Entry(" 压缩日志文件失败:" + t.live);
            continue;
        }
        std::error_code ec;
        fs::remove(t.staged, ec);
        Entry(" 压缩日志文件成功:" + t.live + "\n压缩后文件名为：" + t.archive);
        archived = true;
    }
    if (!archived) return;
    run.history.push_back(run.names);
    while (run.history.size() > kSliceHistoryMax) {
        const Json oldest = run.history.front();
        run.history.erase(run.history.begin());
        if (!oldest.is_object()) continue;
        for (const char* kind : kKinds) {
            if (!oldest.contains(kind) || !oldest[kind].is_string()) continue;
            const std::string path = oldest[kind].get<std::string>();
            if (!common::PathExists(path)) continue;
            std::error_code ec;
            fs::remove(path, ec);
            if (ec)
                Entry("清理过期日志文件失败:" + ErrText(ec));
            else
                Entry("清理过期日志文件成功:" + path);
        }
    }
    auto text = JsonEncode(run.history);
    if (!text.ok()) {
        Entry("转换json失败:" + text.err().Error());
        return;
    }
    const std::string path = HistoryPath(run.site_id);
    Err e = common::MkdirAll(fs::path(path).parent_path().string(), 0755);
    if (!e) e = common::WriteFileAtomic(path, *text, 0644);
    if (e) Entry("写入json配置文件失败:" + e.Error());
}

}  // namespace

std::string ReplaceDate(const std::string& time_text) {
    std::string out;
    out.reserve(time_text.size());
    for (char c : time_text) {
        if (c == ' ')
            out.push_back('_');
        else if (c != ':')
            out.push_back(c);
    }
    return out;
}

std::string ReadSliceLog() {
    auto text = ReadFileBytes(ProgressPath());
    return text.ok() ? *text : std::string();
}

void SliceSiteLog() {
    static std::mutex rotation;
    std::lock_guard lock(rotation);
    (void)common::MkdirAll(fs::path(ProgressPath()).parent_path().string(), 0755);
    (void)TrimToLastLines(ProgressPath(), kSliceLogMaxLines);
    (void)AppendFile(ProgressPath(), "\n\n" + GetNowTimeStr() + "开始切割网站日志...", false);
    auto ids = SiteIds();
    if (ids.ok()) {
        (void)common::MkdirAll(StagingDir(), 0755);
        std::vector<SiteRun> runs;
        bool staged = false;
        for (const auto& id : *ids) {
            auto run = Prepare(id);
            if (!run) continue;
            staged = staged || !run->turns.empty();
            runs.push_back(std::move(*run));
        }
        // One reopen for the whole run: nginx opens every log it writes afresh (its configuration
        // stays as it runs).
        if (staged) {
            if (Err e = ReopenNginxLogs()) {
                Entry(" nginx重新打开日志失败:" + e.Error());
                PutBack(runs);
            } else {
                Recreate(runs);
            }
        }
        WaitUntilQuiet(runs);
        for (auto& run : runs) Archive(run);
    }
    (void)AppendFile(ProgressPath(), GetNowTimeStr() + "切割网站日志任务已执行\n", false);
}

namespace testing {
void SetSliceQuietPeriod(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    g_quiet = quiet;
    g_quiet_limit = limit;
}
}  // namespace testing

std::string SiteLogArchiveDir(const std::string& site_id, const std::string& kind) {
    return ArchiveRoot(site_id) + kind + "_log";
}

Result<std::vector<LogFileInfo>> GetFilesInDirectory(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Err("open " + dir + ": " + ec.message());
    std::vector<LogFileInfo> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Err(ec.message());
        struct stat st{};
        const std::string path = it->path().string();
        if (::stat(path.c_str(), &st) != 0) return Err("stat " + path + " failed");
        if (S_ISDIR(st.st_mode)) continue;
        out.push_back({it->path().filename().string(), static_cast<int64_t>(st.st_mtime),
                       static_cast<int64_t>(st.st_size)});
    }
    if (ec) return Err(ec.message());
    std::stable_sort(out.begin(), out.end(),
                     [](const LogFileInfo& a, const LogFileInfo& b) { return a.Timestamp > b.Timestamp; });
    return out;
}

}  // namespace pl::pub
