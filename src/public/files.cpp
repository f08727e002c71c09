#include "public/files.h"
#include "public/files_streamed.h"

#include "core/common/streamed.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/fsutil.h"
#include "public/files_together.h"
#include "core/common/scope_end.h"
#include "public/convert.h"

namespace pl::pub {
namespace {

constexpr off_t kBlock = 4096;

std::vector<std::string_view> SplitLines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find('\n', start);
        if (p == std::string_view::npos) break;
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

// Runs io (pread or pwrite) until all of the size bytes at data are moved at offset.
template <class Io, class Byte>
bool AllAt(Io io, int fd, Byte* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = io(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
bool ReadAt(int fd, std::string& buf, off_t offset) { return AllAt(::pread, fd, buf.data(), buf.size(), offset); }
bool WriteAt(int fd, std::string_view buf, off_t offset) { return AllAt(::pwrite, fd, buf.data(), buf.size(), offset); }

}  // namespace

bool IsNotExist(const Err& err) { return err && err.Error() == kFileNotExist; }

Result<std::string> ReadFileBytes(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return Err(kFileNotExist);
    return common::ReadFile(path);
}

namespace {

// Where a whole-file write of path goes and with which bits: through a symbolic link, as writing
// through the link would; an existing file keeps its bits, a new one gets 0644.
Result<std::pair<std::string, mode_t>> WriteTarget(const std::string& path) {
    std::string target = path;
    mode_t mode = 0644;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Err("open " + path + ": is a directory");
        mode = st.st_mode & 07777;
    }
    return std::pair{target, mode};
}

}  // namespace

Err WriteFile(const std::string& path, std::string_view text) {
    auto t = WriteTarget(path);
    if (!t.ok()) return t.err();
    return common::WriteFileAtomic(t->first, text, t->second);
}

Err WriteFileWith(const std::string& path, const std::function<Err(int fd)>& fill, struct stat* written) {
    auto t = WriteTarget(path);
    if (!t.ok()) return t.err();
    return common::WriteFileAtomicWith(t->first, t->second, fill, written);
}

std::vector<Err> WriteFilesWith(std::vector<common::AtomicWrite> writes, bool stop_at_failure) {
    for (auto& w : writes) {
        if (w.refused) continue;
        auto t = WriteTarget(w.path);
        if (!t.ok()) {
            w.refused = t.err();
            continue;
        }
        w.path = t->first;
        w.mode = t->second;
    }
    return common::WriteFilesAtomicWith(writes, stop_at_failure);
}

std::vector<Err> WriteCopiesWith(const std::vector<std::string>& paths, const std::string& bytes, bool stop_at_failure) {
    std::vector<common::AtomicWrite> writes;
    for (const auto& p : paths) {
        common::AtomicWrite w;
        w.path = p;
        w.fill = [&bytes, p](int fd) { return common::WriteAll(fd, bytes, p); };
        if (!writes.empty()) w.same_as = 0;
        writes.push_back(std::move(w));
    }
    return WriteFilesWith(std::move(writes), stop_at_failure);
}

Err WriteFileStreamed(const std::string& path, const std::function<Err(const common::ByteSink&)>& produce) {
    auto t = WriteTarget(path);
    if (!t.ok()) return t.err();
    return common::WriteFileAtomicStreamed(t->first, t->second, produce);
}

Err AppendFile(const std::string& path, std::string_view text, bool stamp) {
    std::string line = "\n";
    bool has_content = false;
    for (char c : text)
        if (c != '\n') has_content = true;
    if (stamp && has_content) line += GetNowTimeStr() + "   ";
    line.append(text);
    Err err;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = Err::FromErrno("open " + path);
    } else {
        // One write per entry, so concurrent writers do not interleave inside a line.
        size_t off = 0;
        while (off < line.size()) {
            ssize_t n = write(fd, line.data() + off, line.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = Err::FromErrno("write " + path);
                break;
            }
            off += static_cast<size_t>(n);
        }
        if (close(fd) != 0 && !err) err = Err::FromErrno("close " + path);
    }
    if (err) std::printf("无法写入文件: %s\n", err.Error().c_str());
    return err;
}

Err ReadEachReverse(const std::string& path, const ReverseLineFn& fn) {
    // The log itself: a link or pipe put in its place is not read through.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + path);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        Err e = Err::FromErrno("stat " + path);
        close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return Err("read " + path + ": not a regular file");
    }
    const off_t size = st.st_size;
    std::string pending;
    int n = 0;
    auto emit = [&](std::string_view line) {
        if (n == INT_MAX) return false;
        return fn(line, ++n);
    };
    bool stopped = false;
    bool blocks_ok = true;
    std::string block(static_cast<size_t>(kBlock), '\0');
    const off_t whole = size / kBlock;
    for (off_t i = 0; i < whole && !stopped; ++i) {
        if (!ReadAt(fd, block, size - kBlock * (i + 1))) {
            blocks_ok = false;
            break;
        }
        auto pieces = SplitLines(block);
        std::string last = std::string(pieces.back()) + pending;
        if (pieces.size() == 1) {
            pending = std::move(last);
            continue;
        }
        std::string first(pieces.front());
        // Report the pieces after the first, last first; the first may go on in the block before.
        if (!emit(last)) stopped = true;
        for (size_t k = pieces.size() - 2; !stopped && k >= 1; --k)
            if (!emit(pieces[k])) stopped = true;
        pending = std::move(first);
    }
    if (!stopped && blocks_ok && size % kBlock != 0) {
        std::string head(static_cast<size_t>(size % kBlock), '\0');
        if (ReadAt(fd, head, 0)) {
            auto pieces = SplitLines(head);
            std::string last = std::string(pieces.back()) + pending;
            pending.clear();
            if (!emit(last)) stopped = true;
            for (size_t k = pieces.size() - 1; !stopped && k >= 1; --k)
                if (!emit(pieces[k - 1])) stopped = true;
        }
    }
    if (!stopped && !pending.empty()) emit(pending);
    close(fd);
    return {};
}

Result<std::string> Tail(const std::string& path, int n) {
    std::deque<std::string> lines;
    Err err = ReadEachReverse(path, [&](std::string_view line, int) {
        lines.emplace_front(line);
        return static_cast<int>(lines.size()) < n;
    });
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return Result<std::string>(std::move(out), std::move(err));
}

namespace {

// Offset where the last n lines of the first `size` bytes begin; 0 when there are n or fewer.
Result<off_t> LastLinesStart(int fd, off_t size, int n) {
    if (size <= 0 || n <= 0) return off_t{0};
    std::string buf;
    off_t end = size;
    bool skip_final = true;  // the line feed that ends the last line opens no further line
    int seen = 0;
    while (end > 0) {
        const off_t start = end > kBlock ? end - kBlock : 0;
        buf.resize(static_cast<size_t>(end - start));
        if (!ReadAt(fd, buf, start)) return Err::FromErrno("read");
        for (off_t i = end - 1; i >= start; --i) {
            if (buf[static_cast<size_t>(i - start)] != '\n') {
                skip_final = false;
                continue;
            }
            if (skip_final) {
                skip_final = false;
                continue;
            }
            if (++seen == n) return i + 1;
        }
        end = start;
    }
    return off_t{0};
}

std::function<void()>& BeforeTrimCut() {
    static std::function<void()> fn;
    return fn;
}

off_t SizeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Among the line starts in the last blocks before `from`, the one that lies closest after a
// block boundary (past the first block; the later one of equals): the fewest blanks to pad. -1
// when there is none.
Result<off_t> LineStartNearBoundary(int fd, off_t from, off_t block) {
    if (from % block == 0) return from;
    const off_t start = std::max<off_t>(0, from - 4 * block);
    std::string buf(static_cast<size_t>(from - start), '\0');
    if (!ReadAt(fd, buf, start)) return Err::FromErrno("read");
    off_t best = -1;
    for (size_t p = buf.find('\n'); p != std::string::npos && p + 1 < buf.size(); p = buf.find('\n', p + 1)) {
        const off_t s = start + static_cast<off_t>(p) + 1;
        if (s >= block && (best < 0 || s % block <= best % block)) best = s;
    }
    return best;
}

// Removes whole file-system blocks from the head, which the kernel does under the same lock as an
// append: nothing appended meanwhile is lost. The cut must fall on a block boundary, so the
// dropped lines that end at `from` are first rewritten to start on one: the lines from the line
// start nearest after a boundary move back to it and the last of them takes the difference as
// trailing blanks (about a line's length at most). Some older lines stay (at most 4 blocks). The
// file's kept lines are untouched unless it was cut.
enum class Collapse { kCut, kTooLittle, kUnsupported };

Result<Collapse> CollapseHead(int fd, off_t from) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Err::FromErrno("stat");
    const off_t block = st.st_blksize > 0 ? static_cast<off_t>(st.st_blksize) : kBlock;
    auto line = LineStartNearBoundary(fd, from, block);
    if (!line.ok()) return line.err();
    if (*line < 0) return Collapse::kTooLittle;
    const off_t cut = *line - *line % block;
    if (*line > cut) {
        std::string lines(static_cast<size_t>(from - *line), '\0');
        if (!ReadAt(fd, lines, *line)) return Err::FromErrno("read");
        lines.insert(lines.size() - 1, static_cast<size_t>(*line - cut), ' ');
        if (!WriteAt(fd, lines, cut)) return Err::FromErrno("write");
    }
    if (BeforeTrimCut()) BeforeTrimCut()();
    if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) == 0) return Collapse::kCut;
    if (errno == EOPNOTSUPP || errno == EINVAL) return Collapse::kUnsupported;
    return Err::FromErrno("collapse");
}

}  // namespace

Result<bool> TrimToLastLines(const std::string& path, int n, unsigned mode) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + path);
    const AtScopeEnd close_fd{[fd] { close(fd); }};
    const off_t size_at_start = SizeOf(fd);
    if (size_at_start < 0) return Err::FromErrno("stat " + path);
    auto from = LastLinesStart(fd, size_at_start, n);
    if (!from.ok()) return from.err();
    if (*from == 0) return false;

    auto collapsed = CollapseHead(fd, *from);
    if (!collapsed.ok()) return Err(collapsed.err().Error() + " " + path);
    if (*collapsed == Collapse::kTooLittle) return false;
    if (*collapsed == Collapse::kCut) {
        if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return Err::FromErrno("chmod " + path);
        return true;
    }

    // A file system that cannot drop blocks: the kept lines move to the file's start, then
    // whatever was appended meanwhile follows them, until the size stands still; the cut comes
    // right after that last look (a line appended in between is lost). Copying forward never
    // overwrites bytes not yet read.
    std::string buf;
    off_t read_at = *from;
    for (;;) {
        const off_t end = SizeOf(fd);
        if (end < read_at) return Err("file shrank while being trimmed: " + path);
        if (end == read_at) break;
        while (read_at < end) {
            buf.resize(static_cast<size_t>(std::min<off_t>(end - read_at, 64 * 1024)));
            if (!ReadAt(fd, buf, read_at)) return Err::FromErrno("read " + path);
            if (!WriteAt(fd, buf, read_at - *from)) return Err::FromErrno("write " + path);
            read_at += static_cast<off_t>(buf.size());
        }
    }
    if (BeforeTrimCut()) BeforeTrimCut()();
    if (ftruncate(fd, read_at - *from) != 0) return Err::FromErrno("truncate " + path);
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return Err::FromErrno("chmod " + path);
    return true;
}

namespace testing {
void SetBeforeTrimCut(std::function<void()> fn) { BeforeTrimCut() = std::move(fn); }
}  // namespace testing

}  // namespace pl::pub
