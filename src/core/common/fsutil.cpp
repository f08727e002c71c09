#include "core/common/fsutil.h"
#include "core/common/streamed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/common/common.h"
#include "core/common/fault_point.h"

namespace pl::common {

std::string DirName(std::string_view path) {
    auto p = path.rfind('/');
    if (p == std::string_view::npos) return ".";
    if (p == 0) return "/";
    return std::string(path.substr(0, p));
}

std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

Err MkdirAll(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Err("mkdir " + path + ": not a directory");
    }
    std::string parent = DirName(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto e = MkdirAll(parent, mode)) return e;
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Err::FromErrno("mkdir " + path);
    return {};
}

namespace {

Err WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err::FromErrno("write " + path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    return WriteFileAtomicWith(path, mode, [&](int fd) { return WriteAll(fd, data, path); });
}

Err WriteFileAtomicStreamed(const std::string& path, mode_t mode, const std::function<Err(const ByteSink&)>& produce) {
    return WriteFileAtomicWith(path, mode, [&](int fd) -> Err {
        constexpr size_t kBuffer = 1 << 16;
        std::string buf;
        Err write_err;
        const ByteSink sink = [&](std::string_view bytes) -> Err {
            if (write_err) return write_err;
            if (buf.size() + bytes.size() <= kBuffer) {
                if (buf.capacity() < kBuffer) buf.reserve(kBuffer);
                buf.append(bytes);
                return {};
            }
            if (auto e = WriteAll(fd, buf, path)) return write_err = e;
            buf.clear();
            if (bytes.size() >= kBuffer) {
                if (auto e = WriteAll(fd, bytes, path)) return write_err = e;
            } else {
                buf.append(bytes);
            }
            return {};
        };
        if (auto e = produce(sink)) return e;
        return WriteAll(fd, buf, path);
    });
}

Err WriteFileAtomicWith(const std::string& path, mode_t mode, const FileFill& fill, struct stat* written) {
    const std::string dir = DirName(path);
    std::string tmpl = dir + "/." + BaseName(path) + ".tmp-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return Err::FromErrno("open " + path);
    auto fail = [&](Err e) {
        close(fd);
        unlink(tmpl.c_str());
        return e;
    };
    if (fchmod(fd, mode) != 0) return fail(Err::FromErrno("chmod " + path));
    if (Err e = fill(fd)) return fail(std::move(e));
    if (fsync(fd) != 0) return fail(Err::FromErrno("sync " + path));
    if (written && fstat(fd, written) != 0) return fail(Err::FromErrno("stat " + path));
    if (close(fd) != 0) {
        Err e = Err::FromErrno("close " + path);
        unlink(tmpl.c_str());
        return e;
    }
    FaultPoint("temp", path);
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        Err e = Err::FromErrno("rename " + path);
        unlink(tmpl.c_str());
        return e;
    }
    FaultPoint("wrote", path);
    return {};
}

bool IsWriteTemporary(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr size_t kRandom = 6;  // mkstemp's XXXXXX
    if (name.size() < 1 + 1 + kMark.size() + kRandom || name.front() != '.') return false;
    const std::string_view tail = name.substr(name.size() - kRandom);
    if (name.substr(name.size() - kRandom - kMark.size(), kMark.size()) != kMark) return false;
    for (char c : tail)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

Result<std::string> ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + path);
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Err e = Err::FromErrno("read " + path);
            close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

Result<int> OpenRegularBeneath(const std::string& dir, const std::vector<std::string>& parts) {
    if (parts.empty()) return Err("open " + dir + ": no file named");
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + dir);
    std::string at = dir;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        at += "/" + part;
        if (!IsPlainComponent(part)) {
            close(fd);
            return Err("open " + at + ": not a plain name");
        }
        const bool last = i + 1 == parts.size();
        // O_NONBLOCK: a pipe put in place of a file must not hang the open.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
        const int next = openat(fd, part.c_str(), flags);
        const int saved = errno;
        close(fd);
        if (next < 0) {
            if (saved == ELOOP || saved == ENOTDIR) return Err("open " + at + ": a link or not a folder");
            return Err::FromErrno(saved, "open " + at);
        }
        fd = next;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Err("open " + at + ": not a regular file");
    }
    return fd;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace pl::common
