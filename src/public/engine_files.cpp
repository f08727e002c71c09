/*
 * Serialises changes to a file among the threads of this process and other processes that use the
 * same lock folder, and builds the write, backup and delete helpers on that lock. Acquire joins a
 * shared Entry in the registry, waits until no other thread owns it, then takes an flock on a
 * separate lock file; Release undoes these steps. UpdateJsonFile holds the lock from its read to
 * its write; the plain readers take none. A thread may take a lock it already holds, so helpers
 * can nest.
 */
#include "public/engine_files.h"
#include "public/files_streamed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/convert.h"
#include "public/files.h"

namespace pl::pub {

// One file's lock: the threads of this process queue on the mutex, the process holds the
// advisory lock of the lock file while a thread of it owns the entry.
struct EngineFileLock::Entry {
    std::string key;  // the file's cleaned path
    // Guards owner and depth. LockFile sets fd without it, which works because only the owning
    // thread gets there.
    std::mutex mu;
    std::condition_variable cv;
    // A default-made id means that no thread owns the entry.
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
    int users = 0;  // handles in the registry (guarded by the registry's mutex)
};

namespace {

using Clock = std::chrono::steady_clock;
// flock has no time-out of its own, so LockFile polls: the default wait of 30,000 ms gives about
// 6,000 tries at most.
constexpr auto kFlockRetry = std::chrono::milliseconds(5);

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<EngineFileLock::Entry>> entries;
};

Registry& Reg() {
    static Registry* r = new Registry;  // never destroyed: locks may be released at exit
    return *r;
}

std::string LockDirPath() { return common::AbsPath("./data/locks"); }

// The lock file of a path: its base name for the reader, a digest of the whole path for uniqueness.
std::string LockFileOf(const std::string& key) {
    // The name stays short whatever the path: at most 64 + 1 + 16 + 5 = 86 bytes. Files of the
    // same base name in different folders are told apart by the digest.
    std::string base = common::BaseName(key);
    if (base.size() > 64) base.resize(64);
    return LockDirPath() + "/" + base + "." + StringMd5(key).substr(0, 16) + ".lock";
}

// Counts the caller in before it waits. Otherwise the last holder's Leave could erase the entry
// under a waiter, and a newcomer would make a second one for the same file. Each Join needs one
// Leave.
std::shared_ptr<EngineFileLock::Entry> Join(const std::string& key) {
    Registry& r = Reg();
    std::lock_guard g(r.mu);
    auto& slot = r.entries[key];
    if (!slot) {
        slot = std::make_shared<EngineFileLock::Entry>();
        slot->key = key;
    }
    ++slot->users;
    return slot;
}

void Leave(const std::shared_ptr<EngineFileLock::Entry>& e) {
    Registry& r = Reg();
    std::lock_guard g(r.mu);
    if (--e->users == 0) r.entries.erase(e->key);
}

// The advisory lock of the lock file, tried until the deadline. The other holder is another
// process (the command line, or a second console by mistake).
Err LockFile(EngineFileLock::Entry& e, Clock::time_point deadline) {
    const std::string file = LockFileOf(e.key);
    if (auto err = common::MkdirAll(LockDirPath(), 0755)) return err;
    // The lock sits on a file of its own because writers replace the engine file by rename: a lock
    // on the old inode would not stop a process that opens the new one.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err::FromErrno("open " + file);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            e.fd = fd;
            return {};
        }
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            close(fd);
            return Err::FromErrno(err, "lock " + file);
        }
        if (Clock::now() >= deadline) {
            close(fd);
            return Err("engine file busy: " + e.key);
        }
        std::this_thread::sleep_for(kFlockRetry);
    }
}

Json SortedCopy(const Json& value) {
    Json m = value;
    JsonToMapOrder(m);
    return m;
}

void PrintErr(const Err& e) {
    const std::string line = "err: " + e.Error() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

EngineFileLock::~EngineFileLock() { Release(); }

EngineFileLock::EngineFileLock(EngineFileLock&& other) noexcept : entry_(std::move(other.entry_)) {}

EngineFileLock& EngineFileLock::operator=(EngineFileLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far must go first, or its depth and user count would never come down.
        Release();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

Result<EngineFileLock> EngineFileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
    // One deadline covers both waits, so time spent queueing behind other threads is taken from
    // the time left for the other process.
    const auto deadline = Clock::now() + wait;
    auto e = Join(common::CleanPath(path));
    const auto me = std::this_thread::get_id();
    {
        std::unique_lock lk(e->mu);
        // Nested call: only the depth grows, as waiting here would block the thread on itself. The
        // user count from Join stays, because the matching Release calls Leave too.
        if (e->owner == me) {
            ++e->depth;
            EngineFileLock held;
            held.entry_ = std::move(e);
            return held;
        }
        if (!e->cv.wait_until(lk, deadline, [&] { return e->owner == std::thread::id(); })) {
            lk.unlock();
            Leave(e);
            return Err("engine file busy: " + common::CleanPath(path));
        }
        e->owner = me;
        e->depth = 1;
    }
    // Runs without the mutex, so other threads can still time out on their own deadlines while
    // this one polls; owner already keeps them from entering.
    if (Err err = LockFile(*e, deadline)) {
        {
            std::lock_guard lk(e->mu);
            e->owner = std::thread::id();
            e->depth = 0;
        }
        e->cv.notify_one();
        Leave(e);
        return err;
    }
    EngineFileLock held;
    held.entry_ = std::move(e);
    return held;
}

void EngineFileLock::Release() {
    if (!entry_) return;
    auto e = std::move(entry_);
    bool released = false;
    {
        std::lock_guard lk(e->mu);
        // Inner handles only count down. From depth 2 the first Release leaves 1 and keeps the
        // lock; the second closes the descriptor and frees the owner.
        if (--e->depth == 0) {
            if (e->fd >= 0) {
                ::flock(e->fd, LOCK_UN);
                close(e->fd);
                e->fd = -1;
            }
            e->owner = std::thread::id();
            released = true;
        }
    }
    if (released) e->cv.notify_one();
    Leave(e);
}

Result<EngineFileLocks> EngineFileLocks::Acquire(std::vector<std::string> paths, std::chrono::milliseconds wait) {
    // Cleaning comes before sorting so that two spellings of one path become neighbours and unique
    // drops one.
    for (auto& p : paths) p = common::CleanPath(p);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    EngineFileLocks all;
    for (const auto& p : paths) {
        // The wait starts anew for each file, so three files may take up to three times as long.
        auto l = EngineFileLock::Acquire(p, wait);
        if (!l.ok()) return l.err();  // the ones taken are released with `all`
        all.held_.push_back(std::move(l).value());
    }
    return all;
}

Result<std::string> EncodeJsonFile(const Json& value, JsonFileForm form) {
    if (form == JsonFileForm::kIndent4) return JsonEncodeIndent(SortedCopy(value), 4);
    return JsonEncode(value);
}

Err WriteEngineFile(const std::string& path, std::string_view bytes) {
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    return WriteFile(path, bytes);
}

Err WriteEngineFileStreamed(const std::string& path,
                            const std::function<Err(const std::function<Err(std::string_view)>&)>& produce) {
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    return WriteFileStreamed(path, produce);
}

Err WriteJsonFile(const std::string& path, const Json& value, JsonFileForm form) {
    // Encoding comes before locking: a value that cannot be encoded never touches the file or its
    // lock.
    auto text = EncodeJsonFile(value, form);
    if (!text.ok()) return text.err();
    return WriteEngineFile(path, *text);
}

Err UpdateJsonFile(const std::string& path, const JsonEdit& edit, const JsonUpdate& how) {
    // Held from read to write, so no other lock holder's change falls between and gets lost. An
    // edit that writes this same file itself would get the lock, but the write at the end replaces
    // its result.
    auto lock = EngineFileLock::Acquire(path);
    if (!lock.ok()) return lock.err();
    Json value;
    auto data = ReadFileBytes(path);
    if (!data.ok()) {
        // Only a file that does not exist may start from if_missing. Other read errors end the
        // update, so an unreadable file is not overwritten with a fresh value.
        if (!IsNotExist(data.err()) || !how.if_missing) return data.err();
        value = how.if_missing();
    } else {
        auto decoded = JsonDecode(*data);
        if (!decoded.ok()) return decoded.err();
        value = std::move(*decoded);
    }
    if (Err e = edit(value)) return e;
    auto text = EncodeJsonFile(value, how.form);
    if (!text.ok()) return text.err();
    return WriteFile(path, *text);
}

Result<Json> ReadInterfaceFileBytes(const std::string& path) {
    auto data = ReadFileBytes(path);
    if (!data.ok()) return data.err();
    return JsonDecode(*data);
}

Result<Json> ReadListInterfaceFileBytes(const std::string& path) {
    auto v = ReadInterfaceFileBytes(path);
    if (!v.ok()) return v.err();
    if (v->is_null()) return Json::array();
    if (!v->is_array()) return Err(std::string("json: cannot decode a ") + JsonKindName(*v) + " into a list");
    return std::move(*v);
}

Result<Json> ReadMapStringInterfaceFile(const std::string& path) {
    auto data = ReadFileBytes(path);
    if (!data.ok()) return data.err();
    auto j = JsonDecode(*data);
    Err e;
    if (!j.ok()) e = j.err();
    else if (!j->is_object() && !j->is_null()) e = Err(std::string("json: cannot decode a ") + JsonKindName(*j) + " into a map");
    if (e) {
        PrintErr(e);
        return e;
    }
    if (j->is_null()) return Json::object();
    return std::move(*j);
}

Err WriteInterfaceFile(const std::string& path, const Json& value) { return WriteJsonFile(path, value); }

Err WriteListInterfaceFile(const std::string& path, const Json& list) { return WriteJsonFile(path, list); }

Err WriteMapStringInterfaceFile(const std::string& path, const Json& map) {
    return WriteJsonFile(path, SortedCopy(map));
}

Err BackupFile(const std::vector<std::string>& paths, const std::string& dir, const std::string& mode) {
    std::string folder = dir.empty() ? common::HostPath("/www/palisor/nginx/conf.d/backup/") : dir;
    if (folder.back() != '/') folder += '/';
    for (const auto& p : paths) {
        if (!common::PathExists(p)) continue;
        auto data = ReadFileBytes(p);
        if (!data.ok()) return data.err();
        const std::string base = common::BaseName(p);
        // RestoreFile and RemoveBackupFile look only for the ".bak" name in the default folder;
        // copies made with another mode or dir are the caller's to handle.
        const std::string name = mode.empty() ? base + ".bak" : mode == "src" ? base : base + mode;
        if (Err e = WriteEngineFile(folder + name, *data)) return e;
    }
    return {};
}

namespace {
std::string DefaultBackupCopy(const std::string& path) {
    return common::HostPath("/www/palisor/nginx/conf.d/backup/") + common::BaseName(path) + ".bak";
}
}  // namespace

void RestoreFile(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        const std::string copy = DefaultBackupCopy(p);
        if (!common::PathExists(copy)) continue;
        // Both names are locked because the rename changes both: the copy vanishes as it replaces
        // the file, so a second restore finds none and skips the path.
        auto locks = EngineFileLocks::Acquire({p, copy});
        if (!locks.ok()) continue;
        (void)std::rename(copy.c_str(), p.c_str());
    }
}

void RemoveBackupFile(const std::vector<std::string>& paths) {
    std::vector<std::string> copies;
    for (const auto& p : paths) copies.push_back(DefaultBackupCopy(p));
    RemoveFile(copies);
}

void RemoveFile(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        if (!common::PathExists(p)) continue;
        auto lock = EngineFileLock::Acquire(p);
        if (lock.ok()) (void)unlink(p.c_str());
    }
}

namespace testing {
std::string LockDir() { return LockDirPath(); }
}  // namespace testing

}  // namespace pl::pub
