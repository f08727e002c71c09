#include "core/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/tasks.h"

namespace pl::logging {
namespace {

constexpr size_t kThreshold = 2 * 1024 * 1024;

std::atomic<int> g_level{kError};

std::string TimeText(const char* fmt) {
    const std::time_t t = clock::Unix();
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// A daily log file kept open for appending. Each line goes out in one write() of its own, so it
// is in the file as soon as the call returns (a crash loses none) and lines of concurrent
// writers never interleave. Which file is current (the day, the program's directory, whether
// the file was moved away) is checked at most once a second; a write from a new second checks,
// so a line after midnight lands in the new day's file.
class DailyWriter {
public:
    DailyWriter(std::string kind, std::chrono::seconds delay) : kind_(std::move(kind)), delay_(delay) {}

    void Write(std::string_view bytes) {
        // A single line this large waits in the buffer for the timer flush.
        if (bytes.size() >= kThreshold || pending_.load(std::memory_order_acquire)) {
            std::lock_guard lk(mu_);
            buffer_.append(bytes);
            pending_.store(true, std::memory_order_release);
            if (buffer_.size() < kThreshold) (void)FlushLocked();
            return;
        }
        // A test's own program directory (PALISOR_HOME set anew) is looked at at once.
        if (const char* home = std::getenv("PALISOR_HOME"); home != home_seen_.load(std::memory_order_relaxed)) {
            home_seen_.store(home, std::memory_order_relaxed);
            checked_.store(0, std::memory_order_relaxed);
        }
        Refresh();
        std::shared_lock lk(fd_mu_);
        if (fd_ < 0) {
            lk.unlock();
            std::lock_guard blk(mu_);
            buffer_.append(bytes);
            (void)FlushLocked();
            return;
        }
        (void)WriteAll(fd_, bytes, path_);
    }

    Err Flush() {
        std::lock_guard lk(mu_);
        return FlushLocked();
    }

    std::chrono::seconds delay() const { return delay_; }

private:
    // Reopens the file when the second changed since the last look and the day, the directory
    // or the file itself is not what the open descriptor stands for.
    void Refresh() {
        const int64_t now = clock::Unix();
        int64_t seen = checked_.load(std::memory_order_relaxed);
        if (now == seen || !checked_.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
        const std::string path = GenLogFileDaily(kind_);
        {
            std::shared_lock lk(fd_mu_);
            if (fd_ >= 0 && path == path_) {
                struct stat on_disk {}, open_file {};
                if (stat(path.c_str(), &on_disk) == 0 && fstat(fd_, &open_file) == 0 &&
                    on_disk.st_ino == open_file.st_ino && on_disk.st_dev == open_file.st_dev)
                    return;
            }
        }
        int fd = -1;
        if (!common::MkdirAll(common::DirName(path), 0755))
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        std::unique_lock lk(fd_mu_);
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
        path_ = path;
        if (fd < 0) checked_.store(0, std::memory_order_relaxed);  // try again on the next line
    }

    static Err WriteAll(int fd, std::string_view bytes, const std::string& path) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Err::FromErrno("write " + path);
            }
            off += static_cast<size_t>(n);
        }
        return {};
    }

    // Writes the buffer (lines that could not be written yet, or one very large line).
    Err FlushLocked() {
        if (buffer_.empty()) {
            pending_.store(false, std::memory_order_release);
            return {};
        }
        checked_.store(0, std::memory_order_relaxed);
        Refresh();
        std::shared_lock lk(fd_mu_);
        if (fd_ < 0) {
            pending_.store(true, std::memory_order_release);
            return Err("open " + path_ + ": cannot open the log file");
        }
        Err err = WriteAll(fd_, buffer_, path_);
        buffer_.clear();  // a failed write drops the lines
        pending_.store(false, std::memory_order_release);
        return err;
    }

    std::string kind_;
    std::chrono::seconds delay_;
    std::mutex mu_;  // the buffer
    std::string buffer_;
    std::atomic<bool> pending_{false};  // the buffer holds lines that must go out first
    std::shared_mutex fd_mu_;           // writers share the descriptor; a reopen takes it alone
    int fd_ = -1;
    std::string path_;
    std::atomic<int64_t> checked_{0};  // unix second of the last look at the file
    std::atomic<const char*> home_seen_{nullptr};
};

// Never destroyed: the detached flusher and threads still logging while the process exits
// must not meet a freed buffer.
DailyWriter& RequestWriter() {
    static auto* w = new DailyWriter("request", std::chrono::seconds(10));
    return *w;
}
DailyWriter& DebugWriter() {
    static auto* w = new DailyWriter("debug", std::chrono::seconds(3));
    return *w;
}

void FlusherLoop() {
    using Clock = std::chrono::steady_clock;
    auto next_req = Clock::now() + RequestWriter().delay();
    auto next_dbg = Clock::now() + DebugWriter().delay();
    for (;;) {
        std::this_thread::sleep_until(std::min(next_req, next_dbg));
        const auto now = Clock::now();
        try {
            if (now >= next_req) {
                RequestWriter().Flush();
                next_req = now + RequestWriter().delay();
            }
            if (now >= next_dbg) {
                DebugWriter().Flush();
                next_dbg = now + DebugWriter().delay();
            }
        } catch (...) {
            // The flusher must outlive any single failure.
        }
    }
}

}  // namespace

int StringToFlag(std::string_view word) {
    size_t b = 0, e = word.size();
    while (b < e && std::isspace(static_cast<unsigned char>(word[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(word[e - 1]))) --e;
    std::string w(word.substr(b, e - b));
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "none") return kNone;
    if (w == "debug") return kDebug;
    if (w == "info") return kInfo;
    if (w == "warn") return kWarn;
    if (w == "error") return kError;
    return kDebug;
}

const char* LevelName(int level) {
    switch (level) {
        case kNone: return "NONE";
        case kDebug: return "DEBUG";
        case kInfo: return "INFO";
        case kWarn: return "WARN";
        case kError: return "ERROR";
        default: return "UNKNOWN";
    }
}

int CurrentLevel() { return g_level.load(std::memory_order_relaxed); }
void SetLevelForTest(int level) { g_level.store(level); }

void Init(std::string_view missing_level) {
    static std::once_flag once;
    std::call_once(once, [missing_level] {
        const std::string file = common::AbsPath("./data/.logging-level");
        common::MkdirAll(common::DirName(file), 0755);
        g_level.store(kError);
        if (!common::PathExists(file)) {
            common::WriteFileAtomic(file, missing_level, 0644);
            g_level.store(StringToFlag(std::string(missing_level)));
        } else if (auto r = common::ReadFile(file); r.ok()) {
            g_level.store(StringToFlag(r.value()));
        }
        core::StartThread(FlusherLoop).detach();
    });
}

std::string GenLogFileDaily(std::string_view kind) {
    return common::AbsPath("./logs/" + std::string(kind) + "/" + TimeText("%Y%m") + "/" + TimeText("%d") + ".log");
}

void WriteLine(int level, std::string_view joined) {
    std::string line = TimeText("%Y/%m/%d %H:%M:%S ");
    line += "[";
    line += LevelName(level);
    line += "] ";
    line += joined;
    line += '\n';
    DebugWriter().Write(line);
}

void RequestDaily(const Json& values) {
    auto r = JsonEncode(values);
    if (!r.ok()) return;
    std::string line = std::move(r).value();
    line += '\n';
    RequestWriter().Write(line);
}

void FlushAll() {
    RequestWriter().Flush();
    DebugWriter().Flush();
}

void StdLog(std::string_view text) {
    std::string line = TimeText("%Y/%m/%d %H:%M:%S ");
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    ::write(2, line.data(), line.size());
}

namespace detail {
void Append(std::string& out, std::string_view v) { out.append(v); }
void Append(std::string& out, const std::string& v) { out.append(v); }
void Append(std::string& out, const char* v) { out.append(v ? v : "<nil>"); }
void Append(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void Append(std::string& out, int64_t v) { out.append(std::to_string(v)); }
void Append(std::string& out, uint64_t v) { out.append(std::to_string(v)); }
void Append(std::string& out, double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
void Append(std::string& out, const Err& v) { out.append(v ? v.Error() : "<nil>"); }
void Append(std::string& out, const std::exception& v) { out.append(v.what()); }
void Append(std::string& out, const Json& v) {
    if (v.is_string()) out.append(v.get_ref<const std::string&>());
    else out.append(JsonDump(v, false));
}
void Append(std::string& out, const std::vector<uint8_t>& v) { out.append(v.begin(), v.end()); }
}  // namespace detail

}  // namespace pl::logging
