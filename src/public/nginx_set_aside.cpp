#include "public/nginx_set_aside.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/logging/logging.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "types/paths.h"

namespace pl::pub {
namespace {

// Moves a file to or from the name nginx does not load, under both files' locks.
bool Move(const std::string& from, const std::string& to) {
    auto locks = EngineFileLocks::Acquire({from, to});
    if (!locks.ok() || !common::IsRegularFile(from)) return false;
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    logging::Error("移动nginx配置文件失败：", Err::FromErrno("rename " + from));
    return false;
}

// Whether nginx refuses the tree without the change's own file as well, naming `other`: then the
// refusal is the other file's own and not one this change brought about (two texts that clash
// only together). A change without a file of its own cannot have caused it. The own file waits
// under a name of its own, not the set-aside name: a copy of it set aside earlier stays.
bool RefusedWithout(const std::string& own, const std::string& other) {
    const std::string aside = own + ".without-test";
    if (own.empty() || !Move(own, aside)) return true;
    const Err e = TestNginx();
    if (!Move(aside, own)) logging::Error("放回nginx配置文件失败：", own);
    if (!e) return false;
    const auto named = RefusedFiles(e.Error());
    return std::find(named.begin(), named.end(), other) != named.end();
}

}  // namespace

std::vector<std::string> RefusedFiles(std::string_view verdict) {
    struct Folder {
        std::string mark;
        std::string host;
        std::string_view only;  // the one name taken from the folder, when not empty
    };
    const Folder folders[] = {{" in /etc/nginx/vhost/", types::NginxVhostDir(), {}},
                              {" in /etc/nginx/user/", types::NginxVhostDir(), {}},
                              {" in /etc/nginx/stream/", types::NginxStreamDir(), "tcp"}};
    std::vector<std::string> out;
    size_t start = 0;
    while (start < verdict.size()) {
        size_t stop = verdict.find('\n', start);
        if (stop == std::string_view::npos) stop = verdict.size();
        const std::string_view line = verdict.substr(start, stop - start);
        start = stop + 1;
        // A warning names a file nginx took; only an error's file is refused.
        if (!HasNginxErrorLevel(line)) continue;
        // The message ends with where nginx stopped; a path inside the message (an include that
        // failed to open) comes earlier on the line.
        const Folder* folder = nullptr;
        size_t last = 0;
        for (const auto& f : folders)
            if (const size_t at = line.rfind(f.mark); at != std::string_view::npos && (!folder || at > last)) {
                last = at;
                folder = &f;
            }
        if (!folder) continue;
        const size_t from = last + folder->mark.size();
        const size_t end = line.find(".conf:", from);
        if (end == std::string_view::npos) continue;
        const std::string name(line.substr(from, end - from));
        if (!common::IsPlainComponent(name) || (!folder->only.empty() && name != folder->only)) continue;
        const std::string path = folder->host + name + ".conf";
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
    return out;
}

Err TestNginxSettingAside(const std::string& own) {
    std::set<std::string> aside;
    for (Err e = TestNginx(); e; e = TestNginx()) {
        // nginx stops at the first file it refuses: the change's own, or one left broken by some
        // other way (a hand edit, an older program's interrupted write).
        const auto named = RefusedFiles(e.Error());
        if (named.empty() || std::find(named.begin(), named.end(), own) != named.end()) return e;
        const std::string& other = named.front();
        if (aside.contains(other) || !RefusedWithout(own, other)) return e;
        if (!Move(other, other + std::string(kRefusedSuffix))) return e;
        aside.insert(other);
        logging::Error("nginx配置文件" + common::BaseName(other) + "被nginx拒绝，已改名为" + common::BaseName(other) +
                           std::string(kRefusedSuffix) + "，不再加载，以免阻止其他变更：",
                       e);
    }
    return {};
}

Err ReloadNginxSettingAside(const std::string& own) {
    if (Err e = TestNginxSettingAside(own)) return e;
    return ReloadTestedNginx();
}

}  // namespace pl::pub
