/*
 * Turns names into their route form and works out paths by text alone, without asking the file
 * system whether they exist. Relative paths are joined to the run directory, which is found once
 * and remembered, and then cleaned. HostPath puts a root setting in front of absolute paths and is
 * a separate step that AbsPath does not take.
 */
#include "core/common/common.h"

#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <vector>

namespace pl::common {

std::string SnakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 8);
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Looks at the letter before in the original text, so lower-casing has to wait for the
        // second loop. Each capital after a letter is split off: "SSLCert" becomes "s_s_l_cert",
        // while the "C" in "a/Cert" gets no "_".
        if (i > 0 && c >= 'A' && c <= 'Z' && is_letter(name[i - 1])) out += '_';
        out += c;
    }
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// Whether CleanPath would give the path back as it is: no empty, "." or ".." part, no final
// "/" (the root alone aside). Most paths are, and then cost one pass.
bool AlreadyClean(std::string_view path) {
    // The caller has ruled out an empty path, so path[0] may be read here.
    if (path == "/") return true;
    size_t i = path[0] == '/' ? 1 : 0;
    for (;;) {
        const size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        if (j == path.size()) return true;
        i = j + 1;
    }
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    if (AlreadyClean(path)) return std::string(path);
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The equal sign lets the loop see the empty part after a final "/"; the last step sets i to
    // size + 1 and ends it.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // ".." takes back the part before it. With none to take back it is dropped under a
            // root and kept otherwise: "/a/../../b" gives "/b", "a/../../b" gives "../b". A kept
            // ".." is not itself taken back, so "../.." stays whole.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A relative path whose parts cancel out, such as "a/..", leaves nothing; a rooted one still
    // has its "/".
    if (out.empty()) return ".";
    return out;
}

namespace {

std::string FindRunDir(const char* home) {
    if (home && *home) {
        std::string h = home;
        if (h[0] != '/') {
            char cwd[4096];
            // If the working directory cannot be read, the home stays relative.
            if (getcwd(cwd, sizeof cwd)) h = std::string(cwd) + "/" + h;
        }
        return CleanPath(h);
    }
    char buf[4096];
    // readlink writes no closing NUL, so the text is built from the length it returns.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        auto slash = exe.rfind('/');
        if (slash != std::string::npos) return slash == 0 ? "/" : exe.substr(0, slash);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) return cwd;
    return ".";
}

}  // namespace

// Found once per value of PALISOR_HOME: every AbsPath asks, and the program's own directory
// costs a readlink of /proc/self/exe. Readers share one immutable answer; a changed setting
// (tests only) makes a new one and the old stays allocated, since a reader may still hold it.
const std::string& RunDirRef() {
    struct Memo {
        std::string home, dir;
    };
    static std::atomic<const Memo*> memo{nullptr};
    const char* env = std::getenv("PALISOR_HOME");
    const std::string_view home = env ? std::string_view(env) : std::string_view();
    const Memo* m = memo.load(std::memory_order_acquire);
    // An unset and an empty setting compare equal here, and FindRunDir treats them alike too.
    // Threads that meet a new value together may each build an answer; the last one stored is kept
    // for later calls.
    if (!m || m->home != home) {
        m = new Memo{std::string(home), FindRunDir(env)};
        // Release pairs with the acquire above, so a reader that sees the pointer also sees the
        // finished strings.
        memo.store(m, std::memory_order_release);
    }
    return m->dir;
}

std::string GetRunDir() { return RunDirRef(); }

std::string AbsPath(std::string_view path) {
    // Absolute paths return before the cleaning, so "/a/../b" keeps its "..".
    if (!path.empty() && path[0] == '/') return std::string(path);
    // A colon as second character, as in "C:/x", counts as absolute as well.
    if (path.size() > 1 && path[1] == ':') return std::string(path);
    std::string joined;
    const std::string& dir = RunDirRef();
    joined.reserve(dir.size() + 1 + path.size());
    joined.append(dir).append(1, '/').append(path);
    return CleanPath(joined);
}

std::string HostPath(std::string_view absolute) {
    const char* root = std::getenv("PALISOR_ROOT");
    if (!root || !*root || std::string_view(root) == "/") return std::string(absolute);
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The root has lost its trailing "/" by now, so "/srv/" and "/www" give "/srv/www"; a path
    // without a leading "/" gets one put between.
    if (absolute.empty() || absolute[0] != '/') return r + "/" + std::string(absolute);
    return r + std::string(absolute);
}

bool IsPlainComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == '*') return false;
    return true;
}

}  // namespace pl::common
