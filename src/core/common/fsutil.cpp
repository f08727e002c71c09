/*
 * Reads, writes and examines files and folders. Every atomic write takes the same path: a
 * temporary file is created beside the destination, filled, synced, closed and renamed over it, so
 * a reader of the name meets the old content or the new, not a part. The one-file and streamed
 * forms differ just in how they fill the descriptor; the form for several files runs these steps
 * in phases over all of them. Pending carries a temporary file from step to step, and whichever
 * step fails removes it.
 */
#include "core/common/fsutil.h"
#include "core/common/streamed.h"
#include "core/common/files_together.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/common/common.h"
#include "core/common/fault_point.h"
#include "core/common/random.h"
#include "core/tasks.h"

namespace pl::common {

// Works on the text alone: "a" gives ".", "/a" gives "/", and a trailing slash counts, so "a/b/"
// gives "a/b".
std::string DirName(std::string_view path) {
    auto p = path.rfind('/');
    if (p == std::string_view::npos) return ".";
    if (p == 0) return "/";
    return std::string(path.substr(0, p));
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; "/" alone gives an empty name.
std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// Makes missing parents first by calling itself, all with the same mode. Folders that exist keep
// the mode they have, and an empty path counts as done.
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
    // EEXIST is no failure: another thread or process may have made the folder since the stat
    // above.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Err::FromErrno("mkdir " + path);
    return {};
}

Err WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err::FromErrno("write " + path);
        }
        // write may take fewer bytes than offered; the loop goes on with what is left.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    return WriteFileAtomicWith(path, mode, [&](int fd) { return WriteAll(fd, data, path); });
}

// Gathers small pieces from produce into a 64 KiB buffer so that each does not cost a system call.
// The sink and its buffer live only during the call to produce, which must not keep the sink for
// later.
Err WriteFileAtomicStreamed(const std::string& path, mode_t mode, const std::function<Err(const ByteSink&)>& produce) {
    return WriteFileAtomicWith(path, mode, [&](int fd) -> Err {
        constexpr size_t kBuffer = 1 << 16;
        std::string buf;
        Err write_err;
        const ByteSink sink = [&](std::string_view bytes) -> Err {
            // After a failed write each later call gives the same error and writes nothing more,
            // so no bytes land behind a gap.
            if (write_err) return write_err;
            if (buf.size() + bytes.size() <= kBuffer) {
                if (buf.capacity() < kBuffer) buf.reserve(kBuffer);
                buf.append(bytes);
                return {};
            }
            // The buffer goes out before the new piece to keep the order. With 60000 bytes held
            // and 10000 arriving, the 60000 are written and the 10000 start the next buffer; a
            // piece of 65536 or more is written directly.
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
        // What is still in the buffer when produce returns.
        return WriteAll(fd, buf, path);
    });
}

namespace {

// A temporary file filled beside its destination, not yet synced nor renamed; or a second name
// of another write's temporary file (linked: no descriptor of its own).
struct Pending {
    std::string tmp;
    int fd = -1;
    bool linked = false;
};

// Does nothing for an entry that was never begun or is already dealt with. Steps that take over
// the file therefore clear fd or linked first, and the closing sweep in WriteFilesAtomicWith can
// go over all entries.
void Discard(Pending& p) {
    if (p.fd < 0 && !p.linked) return;
    if (p.fd >= 0) close(p.fd);
    unlink(p.tmp.c_str());
    p.fd = -1;
    p.linked = false;
}

Err Begin(const std::string& path, mode_t mode, const FileFill& fill, Pending& p) {
    // In the destination's own folder, since rename cannot cross file systems. "/d/x.conf" gives
    // "/d/.x.conf.tmp-XXXXXX", the form IsWriteTemporary knows.
    p.tmp = DirName(path) + "/." + BaseName(path) + ".tmp-XXXXXX";
    // Writes the chosen name over the X's in p.tmp, which the later steps rename or unlink.
    p.fd = mkstemp(p.tmp.data());
    if (p.fd < 0) return Err::FromErrno("open " + path);
    Err e;
    // mkstemp creates the file for its owner alone; fchmod sets the wanted bits exactly, without
    // the umask.
    if (fchmod(p.fd, mode) != 0) e = Err::FromErrno("chmod " + path);
    else e = fill(p.fd);
    if (e) Discard(p);
    return e;
}

// Gives the filled temporary file `from` a second name beside path, named as mkstemp names.
bool Link(const std::string& from, const std::string& path, Pending& p) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        p.tmp = DirName(path) + "/." + BaseName(path) + ".tmp-" + RandomStr2(6);
        if (link(from.c_str(), p.tmp.c_str()) == 0) {
            p.linked = true;
            return true;
        }
        // link never replaces an existing name, so EEXIST just means another random name is
        // needed. Other errors would come again; the caller then fills a file of its own.
        if (errno != EEXIST) return false;
    }
    return false;
}

Err Rename(const std::string& path, Pending& p) {
    // The two fault points stand for a death with the temporary file complete but not in place,
    // and one right after the rename.
    FaultPoint("temp", path);
    if (rename(p.tmp.c_str(), path.c_str()) != 0) {
        Err e = Err::FromErrno("rename " + path);
        unlink(p.tmp.c_str());
        return e;
    }
    FaultPoint("wrote", path);
    return {};
}

// Syncs the temporary file: its bytes are on disk before any name points at them.
Err Sync(const std::string& path, Pending& p, struct stat* written) {
    Err e;
    // The stat is taken from the descriptor, so it describes this very file whatever happens to
    // the name.
    if (fsync(p.fd) != 0) e = Err::FromErrno("sync " + path);
    else if (written && fstat(p.fd, written) != 0) e = Err::FromErrno("stat " + path);
    if (e) {
        Discard(p);
        return e;
    }
    return {};
}

// Renames a synced temporary file into place.
Err Place(const std::string& path, Pending& p) {
    const int fd = p.fd;
    // Cleared before the close, because Linux gives the descriptor up even when close reports an
    // error. A second close could hit a file that another thread has opened under the same number.
    p.fd = -1;
    if (close(fd) != 0) {
        Err e = Err::FromErrno("close " + path);
        unlink(p.tmp.c_str());
        return e;
    }
    return Rename(path, p);
}

Err Finish(const std::string& path, Pending& p, struct stat* written) {
    if (Err e = Sync(path, p, written)) return e;
    return Place(path, p);
}

// A second name renamed into place once its file is synced under its first name. When that sync
// failed the copy fails with it: a sync through a new descriptor would not report the earlier
// error, and bytes the disk may have lost would be put in place.
Err FinishLinked(const std::string& path, Pending& p, const Err& source_sync, struct stat* written) {
    // From here this function removes or renames the second name itself, so Discard must leave it
    // alone.
    p.linked = false;
    Err e;
    if (source_sync) e = Err("sync " + path + ": " + source_sync.Error());
    else if (written && stat(p.tmp.c_str(), written) != 0) e = Err::FromErrno("stat " + path);
    if (e) {
        unlink(p.tmp.c_str());
        return e;
    }
    return Rename(path, p);
}

}  // namespace

Err WriteFileAtomicWith(const std::string& path, mode_t mode, const FileFill& fill, struct stat* written) {
    Pending p;
    if (Err e = Begin(path, mode, fill, p)) return e;
    return Finish(path, p, written);
}

// Works in three phases: fill or link each file, sync the filled ones side by side, then rename in
// order. No destination changes before all syncs are finished.
std::vector<Err> WriteFilesAtomicWith(const std::vector<AtomicWrite>& writes, bool stop_at_failure) {
    std::vector<Err> out(writes.size());
    std::vector<Pending> pending(writes.size());
    // Whose file a linked write shares: its source's index, or -1.
    std::vector<int> source(writes.size(), -1);
    size_t begun = 0;
    for (; begun < writes.size(); ++begun) {
        const AtomicWrite& w = writes[begun];
        // A link is made only to an earlier write that was begun without error, has its own
        // descriptor and has the same mode, since two names of one file share its bits. A source
        // that is itself a link has no descriptor, so a copy naming it is filled separately.
        const int s = w.same_as;
        if (w.refused) {
            out[begun] = w.refused;
        } else if (s >= 0 && static_cast<size_t>(s) < begun && !out[s] && pending[s].fd >= 0 &&
                   writes[s].mode == w.mode && Link(pending[s].tmp, w.path, pending[begun])) {
            source[begun] = s;
            continue;
        } else {
            out[begun] = Begin(w.path, w.mode, w.fill, pending[begun]);
            // The flush of this file runs while the next is filled; Finish waits for it.
            if (!out[begun]) (void)sync_file_range(pending[begun].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        // begun stays at the failed entry. The files before it are still synced and renamed, and
        // the failure is reported in its turn: when the third of five fails, two are placed and
        // three results come back.
        if (out[begun] && stop_at_failure) break;
    }
    // The files are synced at once, each on a thread of its own but the first: the filesystem
    // then commits them together rather than one after another. The renames follow in order.
    std::vector<Err> synced(writes.size());
    std::vector<std::thread> syncs;
    std::vector<size_t> here;
    for (size_t i = 0; i < std::min(begun, writes.size()); ++i) {
        // A linked entry has no descriptor to sync; the sync of its source covers the shared
        // bytes.
        if (out[i] || source[i] >= 0) continue;
        // Takes i by value because the loop moves on while the thread runs. Each thread touches
        // its own elements of synced and pending, and neither vector is resized until the threads
        // are joined.
        auto sync = [&, i] { synced[i] = Sync(writes[i].path, pending[i], writes[i].written); };
        // The first file is left to the calling thread, so a single write starts no thread.
        if (here.empty()) {
            here.push_back(i);
            continue;
        }
        try {
            syncs.push_back(core::StartThread(sync));
        } catch (...) {  // no thread to be had: synced here
            here.push_back(i);
        }
    }
    for (size_t i : here) synced[i] = Sync(writes[i].path, pending[i], writes[i].written);
    // The results in synced may be read only after this, and the threads refer to locals of this
    // function.
    for (auto& t : syncs) t.join();
    size_t done = 0;
    for (; done < writes.size(); ++done) {
        if (done < begun && !out[done]) {
            const AtomicWrite& w = writes[done];
            // The source has a lower index and may already be renamed; the copy still has its own
            // name for the same file.
            if (source[done] >= 0) out[done] = FinishLinked(w.path, pending[done], synced[source[done]], w.written);
            else out[done] = synced[done] ? synced[done] : Place(w.path, pending[done]);
        }
        if (out[done] && stop_at_failure) break;
    }
    for (auto& p : pending) Discard(p);  // those after a failure
    // When the loop broke off, done is the index of the failure, whose result is the last one
    // kept; otherwise the size stays as it is.
    out.resize(std::min(writes.size(), done + 1));
    return out;
}

bool IsWriteTemporary(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr size_t kRandom = 6;  // mkstemp's XXXXXX
    // The shortest match has 13 characters: the dot, one of the file name, five of the mark and
    // six random ones, as in ".a.tmp-Ab12Cd".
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
    // The size is just a hint for the reservation. Files under /proc may report 0 and others may
    // grow, so the loop reads until read returns 0.
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error text is made before close, which may change errno.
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

// Goes down one component at a time, opening each relative to the folder opened before, so a link
// below dir is refused even if it is swapped in during the walk. dir itself may be a link. On
// success the caller owns the descriptor and has to close it.
Result<int> OpenRegularBeneath(const std::string& dir, const std::vector<std::string>& parts) {
    if (parts.empty()) return Err("open " + dir + ": no file named");
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err::FromErrno("open " + dir);
    std::string at = dir;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        at += "/" + part;
        // Checked before the open, because a part with "/" or ".." would lead out of the folder
        // held by fd.
        if (!IsPlainComponent(part)) {
            close(fd);
            return Err("open " + at + ": not a plain name");
        }
        const bool last = i + 1 == parts.size();
        // O_NONBLOCK: a pipe put in place of a file must not hang the open.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
        const int next = openat(fd, part.c_str(), flags);
        // Kept because the close of the parent folder may overwrite errno.
        const int saved = errno;
        close(fd);
        if (next < 0) {
            // O_NOFOLLOW makes a link fail with one of these codes, and a plain file in the middle
            // of the path gives ENOTDIR.
            if (saved == ELOOP || saved == ENOTDIR) return Err("open " + at + ": a link or not a folder");
            return Err::FromErrno(saved, "open " + at);
        }
        fd = next;
    }
    struct stat st {};
    // Checks the opened file rather than its name, so a later swap of the name changes nothing.
    // Folders, pipes and devices end here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Err("open " + at + ": not a regular file");
    }
    return fd;
}

// stat follows links, here and in the two functions below: a link whose target is gone counts as
// missing, and so does a path that may not be searched.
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
