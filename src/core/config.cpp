#include "core/config.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/folder_watch.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/language/language.h"
#include "core/logging/logging.h"
#include "public/cluster_core/common/cluster_state.h"

namespace pl::core {
namespace {

constexpr int64_t kConfigLifetime = 300;
constexpr std::string_view kSysConfig = "./config/sysconfig.json";

// API paths that need no login; a line ending in "*" is a prefix entry.
constexpr std::string_view kNoLoginApis = R"(
/api/user/login
/api/user/get_validate_code
/api/user/check_two_auth
/api/config/title
)";

std::string ConfigCacheKey(std::string_view path) { return std::string(path) + "CONFIG"; }

struct NoLoginList {
    std::vector<std::string> exact;
    std::vector<std::string> prefix;
};

const NoLoginList& NoLogin() {
    static const NoLoginList list = [] {
        NoLoginList l;
        size_t i = 0;
        while (i < kNoLoginApis.size()) {
            size_t j = kNoLoginApis.find('\n', i);
            if (j == std::string_view::npos) j = kNoLoginApis.size();
            std::string line = common::TrimSpace(kNoLoginApis.substr(i, j - i));
            i = j + 1;
            if (line.empty()) continue;
            if (line.back() == '*') {
                while (!line.empty() && line.back() == '*') line.pop_back();
                l.prefix.push_back(std::move(line));
            } else {
                l.exact.push_back(std::move(line));
            }
        }
        return l;
    }();
    return list;
}

void PrintLine(std::string_view lead, const Err& err) {
    std::string line(lead);
    line += ' ';
    line += err.Error();
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

struct StateFileTexts {
    std::string_view write_missing, read, rewrite_empty;
};

// A small state file: its trimmed content, or the default (written when the file is missing or
// empty). Problems are printed and the default is used.
std::string ReadStateFile(const std::string& path, const std::string& def, const StateFileTexts& texts) {
    (void)common::MkdirAll(common::DirName(path), 0755);
    if (!common::PathExists(path)) {
        if (auto e = common::WriteFileAtomic(path, def, 0644)) PrintLine(texts.write_missing, e);
        return def;
    }
    auto data = common::ReadFile(path);
    if (!data.ok()) {
        PrintLine(texts.read, data.err());
        return def;
    }
    if (data.value().empty()) {
        if (auto e = common::WriteFileAtomic(path, def, 0644)) PrintLine(texts.rewrite_empty, e);
        return def;
    }
    return common::TrimSpace(data.value());
}

bool MarkerOnce(std::atomic<int>& state, const char* rel) {
    int v = state.load(std::memory_order_acquire);
    if (v < 0) {
        v = common::PathExists(common::AbsPath(rel)) ? 1 : 0;
        state.store(v, std::memory_order_release);
    }
    return v == 1;
}

std::string VersionFile() {
    switch (cluster_core::ClusterState()) {
        case 1: return common::AbsPath("./.ver.upper");
        case 2: return common::AbsPath("./.ver.lower");
        default: return common::AbsPath("./.ver");
    }
}

}  // namespace

void InitConfig() {
    (void)NoLogin();
    (void)cluster_core::ClusterState();
}

namespace {

// What a stat tells of a file's content: another process (the command line) replaces the file
// by rename, which gives a new inode, and an edit in place moves the change time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> StampOf(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Parsed configuration files, shared read-only. The cache entry "<path>CONFIG" holds the
// generation of the copy here: its lifetime and its removal by Wconfigfile decide when the
// file is read again, and so does a changed stamp of the file, so a change by another process
// counts at once. The stamp is looked at again only after the folder's watch saw a change
// (every read, where the folder cannot be watched). No reader copies the map to look at it.
struct ParsedConfig {
    int64_t gen = 0;
    FileStamp stamp;
    std::shared_ptr<const Json> map;
    std::string file;                     // the absolute path read
    std::optional<uint64_t> confirmed;    // the folder's change count when the stamp was last seen
};
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct ParsedConfigs {
    std::shared_mutex mu;
    std::unordered_map<std::string, ParsedConfig, PathHash, std::equal_to<>> by_path;
    std::atomic<int64_t> next_gen{0};
};

ParsedConfigs& Parsed() {
    static auto* p = new ParsedConfigs;  // never destroyed: readers may run while the process exits
    return *p;
}

// The names a settings file is read under, built once per path and home on each thread: the
// readers ask for the same few files on every request.
struct ConfigNames {
    const std::string* run_dir = nullptr;  // the home they were built for
    std::string key, file, dir;
};

const ConfigNames& NamesOf(std::string_view path) {
    thread_local std::unordered_map<std::string, ConfigNames, PathHash, std::equal_to<>> memo;
    const std::string* run_dir = &common::RunDirRef();
    auto it = memo.find(path);
    if (it == memo.end()) {
        if (memo.size() >= 256) memo.clear();  // the set of files is small; a stray caller cannot grow it
        it = memo.emplace(std::string(path), ConfigNames{}).first;
    }
    ConfigNames& n = it->second;
    if (n.run_dir != run_dir) {
        n.key = ConfigCacheKey(path);
        n.file = common::AbsPath(path);
        n.dir = common::DirName(n.file);
        n.run_dir = run_dir;
    }
    return n;
}

}  // namespace

Result<std::shared_ptr<const Json>> ConfigShared(std::string_view path) {
    const ConfigNames& names = NamesOf(path);
    const std::string& key = names.key;
    const std::string& file = names.file;
    auto& parsed = Parsed();
    // Both taken before the read: a change after them shows at the next read.
    const std::optional<uint64_t> seen = common::FolderChangeCount(names.dir);
    const auto cached = cache::Get(key);
    const bool gen_ok = cached && cached->is_number_integer();
    if (gen_ok && seen) {
        std::shared_lock lk(parsed.mu);
        auto it = parsed.by_path.find(path);
        if (it != parsed.by_path.end() && it->second.gen == cached->get<int64_t>() && it->second.file == file &&
            it->second.confirmed == seen)
            return it->second.map;
    }
    const std::optional<FileStamp> stamp = StampOf(file);
    if (gen_ok && stamp) {
        std::unique_lock lk(parsed.mu);
        auto it = parsed.by_path.find(path);
        if (it != parsed.by_path.end() && it->second.gen == cached->get<int64_t>() && it->second.file == file &&
            it->second.stamp == *stamp) {
            it->second.confirmed = seen;
            return it->second.map;
        }
    }

    auto data = common::ReadFile(file);
    if (!data.ok()) return data.err();
    auto decoded = JsonDecodeFirst(data.value());
    if (!decoded.ok()) return Err("decode " + std::string(path) + ": " + decoded.err().Error());
    Json map = std::move(decoded.value());
    if (map.is_null()) map = Json::object();
    if (!map.is_object())
        return Err("decode " + std::string(path) + ": a " + JsonKindName(map) + " is not a configuration map");
    auto shared = std::make_shared<const Json>(std::move(map));
    const int64_t gen = ++parsed.next_gen;
    {
        std::unique_lock lk(parsed.mu);
        parsed.by_path[std::string(path)] = {gen, stamp.value_or(FileStamp{}), shared, file, stamp ? seen : std::nullopt};
    }
    if (auto e = cache::Set(key, Json(gen), kConfigLifetime)) return e;
    return shared;
}

Result<Json> Rconfigfile(std::string_view path) {
    auto shared = ConfigShared(path);
    if (!shared.ok()) return shared.err();
    return Json(**shared);
}

Err Wconfigfile(std::string_view path, const Json& map) {
    if (!map.is_object() && !map.is_null()) return Err("a configuration must be a JSON object");
    const std::string key = ConfigCacheKey(path);
    if (auto e = cache::Remove(key)) return e;
    Json m = map.is_null() ? Json::object() : map;
    JsonToMapOrder(m);
    auto text = JsonEncodeIndent(m, 4);
    if (!text.ok()) return text.err();
    // The console's own settings hold secrets (the panel entrance, the two-factor key): files
    // under ./config are the owner's alone. Elsewhere a file already stricter than 0644 keeps
    // its mode.
    const std::string file = common::AbsPath(path);
    mode_t mode = 0644;
    if (file.rfind(common::AbsPath("./config") + "/", 0) == 0) mode = 0600;
    else if (struct stat st {}; stat(file.c_str(), &st) == 0 && (st.st_mode & 0077) == 0) mode = st.st_mode & 0700;
    if (auto e = common::WriteFileAtomic(file, text.value(), mode)) return e;
    // A reader between the first removal and the write may have cached the old content.
    return cache::Remove(key);
}

int64_t PasswordExpireDays(const Json& settings) {
    if (!settings.is_object()) return 0;
    auto it = settings.find("password_expire");
    if (it == settings.end()) return 0;
    double days = 0;
    if (it->is_number()) {
        days = std::trunc(it->get<double>());
    } else if (int64_t n = 0; it->is_string() && common::ParseInt64(common::TrimSpace(it->get_ref<const std::string&>()), n)) {
        days = static_cast<double>(n);
    }
    if (!(days >= 1 && days <= static_cast<double>(kMaxPasswordExpireDays))) return 0;
    return static_cast<int64_t>(days);
}

std::string AdminPath() {
    auto cfg = ConfigShared(kSysConfig);
    if (!cfg.ok()) {
        logging::Info("读取配置文件失败", cfg.err());
        return {};
    }
    const Json& map = **cfg;
    auto it = map.find("admin_path");
    if (it == map.end() || !it->is_string()) return {};
    return common::TrimSpace(it->get_ref<const std::string&>());
}

bool IsDebug() {
    static std::atomic<int> state{-1};
    return MarkerOnce(state, "./data/.debug");
}

bool IsDemo() {
    static std::atomic<int> state{-1};
    return MarkerOnce(state, "./data/.demo");
}

std::string Language() {
    auto cfg = ConfigShared(kSysConfig);
    if (!cfg.ok()) {
        logging::Info("读取配置文件失败", cfg.err());
        return {};
    }
    const Json& map = **cfg;
    auto it = map.find("language");
    if (it == map.end() || !it->is_string()) return "CN";
    std::string lang = common::TrimSpace(it->get_ref<const std::string&>());
    for (auto& c : lang)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return lang;
}

const std::string& LanText(std::string_view key) {
    const std::string lang = Language();
    const auto& table = language::TRANS_MAP();
    auto l = table.find(lang);
    if (l == table.end()) ThrowPanic("Invalid language [" + lang + "]");
    auto k = l->second.find(key);
    if (k == l->second.end()) ThrowPanic("Invalid language trans-key [" + std::string(key) + "]");
    return k->second;
}

bool IgnoredApi(std::string_view path) {
    const std::string p = common::SnakeCase(common::TrimSpace(path));
    const auto& list = NoLogin();
    for (const auto& e : list.exact)
        if (p == e) return true;
    for (const auto& pre : list.prefix)
        if (p.compare(0, pre.size(), pre) == 0) return true;
    return false;
}

std::string GetServerPort() { return GetServerPort(cluster_core::ClusterState() == 1 ? "8381" : "8379"); }

std::string GetServerPort(const std::string& default_port) {
    return ReadStateFile(common::AbsPath("./data/.server-port"), default_port,
                         {"持久化Web服务端口失败: ", "获取Web服务端口失败: ", "持久化Web服务端口失败: "});
}

std::string GetServerVersion() {
    return ReadStateFile(VersionFile(), "1.0", {"1-获取版本号失败: ", "2-获取版本号失败: ", "3-获取版本号失败: "});
}

}  // namespace pl::core
