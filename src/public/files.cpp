#include "public/files.h"
#include "public/files_streamed.h"

#include "core/common/streamed.h"

#include <fcntl.h>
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

bool ReadAt(int fd, std::string& buf, off_t offset) {
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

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
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + path);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        Err e = Err::FromErrno("stat " + path);
        close(fd);
        return e;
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

// Appends bytes [from, to) of in to out.
Err CopyRange(int in, int out, off_t from, off_t to) {
    std::string buf;
    while (from < to) {
        buf.resize(static_cast<size_t>(std::min<off_t>(to - from, 64 * 1024)));
        if (!ReadAt(in, buf, from)) return Err::FromErrno("read");
        size_t done = 0;
        while (done < buf.size()) {
            ssize_t w = write(out, buf.data() + done, buf.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Err::FromErrno("write");
            done += static_cast<size_t>(w);
        }
        from += static_cast<off_t>(buf.size());
    }
    return {};
}

// End of the last complete line in [from, to): just after its line feed, or from when there is
// none. A writer's line may be visible in part while it is being written.
Result<off_t> CompleteLinesEnd(int fd, off_t from, off_t to) {
    std::string buf;
    for (off_t end = to; end > from;) {
        const off_t start = end - from > kBlock ? end - kBlock : from;
        buf.resize(static_cast<size_t>(end - start));
        if (!ReadAt(fd, buf, start)) return Err::FromErrno("read");
        const size_t nl = buf.rfind('\n');
        if (nl != std::string::npos) return start + static_cast<off_t>(nl) + 1;
        end = start;
    }
    return from;
}

off_t SizeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace

Result<bool> TrimToLastLines(const std::string& path, int n, unsigned mode) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Err::FromErrno("open " + path);
    const AtScopeEnd close_in{[in] { close(in); }};
    const off_t size_at_start = SizeOf(in);
    if (size_at_start < 0) return Err::FromErrno("stat " + path);
    auto from = LastLinesStart(in, size_at_start, n);
    if (!from.ok()) return from.err();
    if (*from == 0) return false;

    std::string tmp = path + ".trim.XXXXXX";
    const int out = mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) return Err::FromErrno("create " + tmp);
    bool placed = false;
    const AtScopeEnd drop_tmp{[&] {
        close(out);
        if (!placed) unlink(tmp.c_str());
    }};
    if (fchmod(out, static_cast<mode_t>(mode)) != 0) return Err::FromErrno("chmod " + tmp);
    off_t copied = *from;
    // Copies what the old file holds beyond `copied`: whole lines only while writers may be
    // half-way through one, everything once none is left.
    auto copy_new = [&](int to_fd, bool whole_lines) -> Err {
        const off_t size = SizeOf(in);
        if (size < copied) return Err("file shrank while being trimmed: " + path);
        off_t end = size;
        if (whole_lines) {
            auto e = CompleteLinesEnd(in, copied, size);
            if (!e.ok()) return e.err();
            end = *e;
        }
        if (end <= copied) return {};
        if (Err e = CopyRange(in, to_fd, copied, end)) return e;
        copied = end;
        return {};
    };
    // The kept lines and what is appended while they are copied.
    for (int round = 0; round < 100; ++round) {
        const off_t before = copied;
        if (Err e = copy_new(out, true)) return e;
        if (copied == before && round > 0) break;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) return Err::FromErrno("rename " + tmp);
    placed = true;
    // A writer that opened the old file before the rename may still append to it: copy what it
    // writes until nobody holds the old file open for writing (a read lease is granted only
    // then) or, where leases are not offered, until it stays unchanged for a while.
    int tail = -1;
    const AtScopeEnd close_tail{[&tail] {
        if (tail >= 0) close(tail);
    }};
    auto catch_up = [&](bool whole_lines) -> Err {
        if (SizeOf(in) <= copied) return {};
        if (tail < 0) tail = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (tail < 0) return Err::FromErrno("open " + path);
        return copy_new(tail, whole_lines);
    };
    // A writer that opens the old file while the lease below is held makes the kernel signal
    // this process: with SIGURG, ignored by default, instead of SIGIO, which would end it.
    (void)fcntl(in, F_SETSIG, SIGURG);
    // A writer may be inside open() with the old name resolved but no write access taken yet,
    // which no lease shows: the old file is let go only after it has had no writer and has not
    // grown for a settle time.
    // The deadline is for a writer that keeps the old file open; one that only appends a line
    // can still hold it for a second or more when the host is busy and it waits for a CPU.
    using Clock = std::chrono::steady_clock;
    constexpr auto kSettle = std::chrono::milliseconds(100);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::optional<Clock::time_point> free_since;
    for (;;) {
        const off_t before = copied;
        if (Err e = catch_up(true)) return e;
        bool no_writer = false;
        if (fcntl(in, F_SETLEASE, F_RDLCK) == 0) {
            (void)fcntl(in, F_SETLEASE, F_UNLCK);
            no_writer = true;
        } else {
            no_writer = errno != EAGAIN;  // no leases here: only the size can tell
        }
        const auto now = Clock::now();
        if (!no_writer || copied != before) {
            free_since.reset();
        } else if (!free_since) {
            free_since = now;
        } else if (now - *free_since >= kSettle) {
            break;
        }
        if (now >= deadline) return Err("trimmed, but a writer still holds the old file open: " + path);
        usleep(2000);
    }
    if (Err e = catch_up(false)) return e;
    return true;
}

}  // namespace pl::pub
