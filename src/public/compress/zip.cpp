/*
 * Packs files and folders into a ZIP archive and unpacks one below a target folder, both through
 * libzip. Zip hands each source to a Writer, which registers names and paths; libzip reads the
 * files and writes the archive in zip_close, so the sources have to stay in place until then.
 * Unzip goes entry by entry: it checks the name, walks down from the target's descriptor with
 * OpenSubdir one folder at a time, and lets WriteEntry place the file relative to the last
 * descriptor.
 */
#include "public/compress/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/random.h"

namespace pl::compress {
namespace {

// Copies the message out of the archive handle, so it has to be called before zip_discard frees
// that handle.
std::string ZipError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// A failed zip_open leaves a code but no archive to ask. The text is copied before zip_error_fini,
// which may free it.
std::string OpenError(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

class Writer {
public:
    explicit Writer(zip_t* za) : za_(za) {}

    Err AddFile(const std::string& path, const std::string& name, const struct stat& st) {
        // Open once here so a missing or unreadable file is reported by its own name.
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Err::FromErrno("open " + path);
        close(fd);
        zip_source_t* src = zip_source_file(za_, path.c_str(), 0, 0);
        if (!src) return Err("zip " + path + ": " + ZipError(za_));
        // ZIP_FL_OVERWRITE lets a later file replace an earlier one of the same name: sources
        // a/x.txt and b/x.txt leave a single x.txt, the second. On success the archive owns src;
        // after a failure it must be freed here.
        const zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            return Err("zip " + path + ": " + ZipError(za_));
        }
        zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
        return SetAttributes(idx, st);
    }

    Err AddDir(const std::string& name, const struct stat& st) {
        const zip_int64_t idx = zip_dir_add(za_, name.c_str(), 0);
        if (idx < 0) return Err("zip " + name + ": " + ZipError(za_));
        return SetAttributes(idx, st);
    }

    // Walks a folder in lexical order; `rel` is the name below the source ("" for the source).
    Err Walk(const std::string& path, const std::string& rel) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return Err::FromErrno("lstat " + path);
        // A link (or pipe, or device) inside a folder is left out: its target is not the folder's.
        if (S_ISREG(st.st_mode)) return AddFile(path, rel, st);
        if (!S_ISDIR(st.st_mode)) return {};
        // The source folder itself gets no entry. For a source holding css/a.css the entries are
        // css/ and then css/a.css.
        if (!rel.empty())
            if (auto e = AddDir(rel + "/", st)) return e;
        DIR* d = opendir(path.c_str());
        if (!d) return Err::FromErrno("open " + path);
        std::vector<std::string> names;
        while (dirent* ent = readdir(d)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            if (auto e = Walk(path + "/" + n, rel.empty() ? n : rel + "/" + n)) return e;
        return {};
    }

private:
    Err SetAttributes(zip_int64_t idx, const struct stat& st) {
        const auto i = static_cast<zip_uint64_t>(idx);
        // The Unix mode fills the upper 16 bits of the attributes: a regular file with 0644 has
        // mode 0x81A4, which gives 0x81A40000.
        const zip_uint32_t attr = static_cast<zip_uint32_t>(st.st_mode & 0177777) << 16;
        if (zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attr) != 0 ||
            zip_file_set_mtime(za_, i, st.st_mtime, 0) != 0)
            return Err("zip: " + ZipError(za_));
        return {};
    }

    zip_t* za_;
};

// Directory file descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    // The old descriptor is closed before the new one is taken over, and the source is left with
    // -1, so no descriptor is closed twice.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Opens (creating when missing) one folder below `dir` without following a symbolic link.
Result<Fd> OpenSubdir(int dir, const std::string& name, const std::string& entry) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is accepted: somebody else made the folder in between, and the second openat
        // still checks that it is a real folder.
        if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return Err::FromErrno("unzip " + entry);
        fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return Err("unzip " + entry + ": path passes through a link or a file");
        return Err::FromErrno("unzip " + entry);
    }
    return Fd(fd);
}

Err WriteEntry(zip_t* za, zip_uint64_t index, int dir, const std::string& name, const std::string& entry) {
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf) return Err("unzip " + entry + ": " + ZipError(za));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(zf, zip_fclose);
    // Written to a temporary name first, so no half file ever stands under the real name.
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 10; ++tries) {
        tmp = "." + name + ".tmp-" + common::RandomStr2(8);
        fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return Err::FromErrno("unzip " + entry);
    }
    if (fd < 0) return Err("unzip " + entry + ": cannot create a temporary file");
    // Callers build the error before fail runs, so errno is read before close and unlinkat can
    // change it.
    auto fail = [&](Err e) {
        close(fd);
        unlinkat(dir, tmp.c_str(), 0);
        return e;
    };
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
        if (n < 0) return fail(Err("unzip " + entry + ": " + std::string(zip_error_strerror(zip_file_get_error(zf)))));
        if (n == 0) break;
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            const ssize_t w = write(fd, buf + off, static_cast<size_t>(n) - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(Err::FromErrno("unzip " + entry));
            off += static_cast<size_t>(w);
        }
    }
    // The mode given to openat is cut by the umask; fchmod sets exactly 0644.
    if (fchmod(fd, 0644) != 0) return fail(Err::FromErrno("unzip " + entry));
    // A delayed write error may show up here. fail is not used from here on, as it would close the
    // descriptor a second time.
    if (close(fd) != 0) {
        Err e = Err::FromErrno("unzip " + entry);
        unlinkat(dir, tmp.c_str(), 0);
        return e;
    }
    // Replaces an existing file or link of that name in one step, without writing through the
    // link.
    if (renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        Err e = Err::FromErrno("unzip " + entry);
        unlinkat(dir, tmp.c_str(), 0);
        return e;
    }
    return {};
}

}  // namespace

Err Zip(const std::string& archive, const std::vector<std::string>& sources) {
    // Asked before zip_close creates the file, so that an archive which was already there does not
    // have its mode changed below.
    const bool existed = common::PathExists(archive);
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) return Err("zip " + archive + ": " + OpenError(code));
    Writer w(za);
    for (const auto& src : sources) {
        struct stat st {};
        Err e;
        if (lstat(src.c_str(), &st) != 0) {
            e = Err::FromErrno("lstat " + src);
        } else if (S_ISDIR(st.st_mode)) {
            e = w.Walk(src, "");
        } else if (S_ISREG(st.st_mode)) {
            e = w.AddFile(src, common::BaseName(src), st);
        } else {
            e = Err("zip " + src + ": not a regular file or folder");
        }
        if (e) {
            zip_discard(za);
            return e;
        }
    }
    if (zip_get_num_entries(za, 0) == 0) {
        // libzip writes nothing for an empty archive: leave a valid empty one all the same.
        zip_discard(za);
        static const char kEmpty[22] = {'P', 'K', 5, 6};
        return common::WriteFileAtomic(archive, std::string_view(kEmpty, sizeof kEmpty), 0644);
    }
    if (zip_close(za) != 0) {
        // A failed zip_close keeps the handle alive, so its message is read first and the handle
        // then discarded.
        Err e("zip " + archive + ": " + ZipError(za));
        zip_discard(za);
        return e;
    }
    if (!existed) chmod(archive.c_str(), 0644);
    return {};
}

Err Unzip(const std::string& archive, const std::string& target) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) return Err("unzip " + archive + ": " + OpenError(code));
    std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);

    if (auto e = common::MkdirAll(target, 0755)) return e;
    Fd root(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return Err::FromErrno("open " + target);

    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, 0);
        if (!raw) return Err("unzip " + archive + ": " + ZipError(za));
        const std::string entry = raw;
        const bool is_dir = !entry.empty() && entry.back() == '/';
        // Names stay below the target: no absolute names, nothing that climbs out.
        const std::string clean = common::CleanPath(entry);
        // rfind with position 0 is a prefix test, so a clean name of ..notes passes while ../notes
        // does not.
        if (entry.empty() || entry[0] == '/' || clean == ".." || clean.rfind("../", 0) == 0 ||
            (clean == "." && !is_dir))
            return Err("unzip: illegal file path in archive: " + entry);
        if (clean == ".") continue;

        std::vector<std::string> parts;
        for (size_t s = 0; s <= clean.size();) {
            size_t e = clean.find('/', s);
            if (e == std::string::npos) e = clean.size();
            parts.push_back(clean.substr(s, e - s));
            s = e + 1;
        }
        // For docs/img/a.png the parts are docs, img and a.png, and the first two are folders to
        // open or create. A folder entry has no file part, so all its parts count and nothing is
        // written.
        const size_t dirs = is_dir ? parts.size() : parts.size() - 1;
        Fd cur;
        int at = root.fd;
        for (size_t k = 0; k < dirs; ++k) {
            auto next = OpenSubdir(at, parts[k], entry);
            if (!next) return next.err();
            // Moving into cur closes the parent after its child was opened; at is then refreshed,
            // since the old number is no longer valid.
            cur = std::move(next).value();
            at = cur.fd;
        }
        if (!is_dir)
            if (auto e = WriteEntry(za, index, at, parts.back(), entry)) return e;
    }
    return {};
}

}  // namespace pl::compress
