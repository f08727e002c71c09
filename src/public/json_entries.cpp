#include "public/json_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "public/files_together.h"
#include "core/common/json.h"
#include "core/tasks.h"
#include "public/engine_files.h"
#include "public/files.h"

namespace pl::pub {

// One version of a file: its index, and the file itself kept open, so that no later file can
// get its inode number while the version is known.
struct JsonEntriesFile::Version {
    int fd = -1;
    struct stat st {};
    std::shared_ptr<const JsonEntries> index;
    ~Version() {
        if (fd >= 0) close(fd);
    }
};

namespace {

// ---- the scan: a validating pass that reads JSON as JsonDecode does, without building values ----

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}

    Result<JsonEntries> Run() {
        JsonEntries out;
        out.size = t_.size();
        // A leading byte order mark is skipped, as the reader skips it.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") {
            p_ = 3;
            engine_ = false;
        }
        SkipBlank();
        if (p_ >= t_.size()) return Fail("unexpected end of JSON input");
        const char c = t_[p_];
        bool done = false;
        if (c == '{') {
            out.kind = JsonEntries::Kind::kObject;
            done = TopObject(out);
        } else if (c == '[') {
            out.kind = JsonEntries::Kind::kList;
            done = TopList(out);
        } else {
            out.kind = t_.compare(p_, 4, "null") == 0 ? JsonEntries::Kind::kNull : JsonEntries::Kind::kOther;
            done = Value();
        }
        if (!done) return error_;
        SkipBlank();
        if (p_ != t_.size()) return Fail("invalid character after the top-level value");
        out.engine_form = engine_ && (out.kind == JsonEntries::Kind::kObject || out.kind == JsonEntries::Kind::kList);
        return out;
    }

private:
    Err Fail(const std::string& what) {
        if (!error_) error_ = Err("json: " + what + " at offset " + std::to_string(p_));
        return error_;
    }
    bool Failed(const std::string& what) {
        (void)Fail(what);
        return false;
    }
    bool Next(char c) {
        SkipBlank();
        if (p_ >= t_.size() || t_[p_] != c) return false;
        ++p_;
        return true;
    }

    // The engine form has no blank outside texts.
    void SkipBlank() {
        const size_t from = p_;
        while (p_ < t_.size() && Blank(t_[p_])) ++p_;
        if (p_ != from) engine_ = false;
    }

    bool Enter() {
        if (++depth_ <= kJsonMaxDepth) return true;
        return Failed("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    }

    // At '"': skips the string; `plain` is whether its bytes are its text (no escape, ASCII only).
    bool String(bool& plain) {
        ++p_;
        plain = true;
        for (;;) {
            if (p_ >= t_.size()) return Failed("unfinished string");
            const auto c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return Failed("control character in a string");
            if (c >= 0x80) plain = false;
            if (c == '<' || c == '>' || c == '&') engine_ = false;  // the engine form escapes them
            if (c != '\\') {
                ++p_;
                continue;
            }
            plain = false;
            if (++p_ >= t_.size()) return Failed("unfinished string");
            const char e = t_[p_];
            if (e != 'u') {
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return Failed("invalid escape");
                if (e == '/') engine_ = false;
                ++p_;
                continue;
            }
            int unit = 0;
            if (!Unit(unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return Failed("lone low surrogate");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u')
                    return Failed("high surrogate without its low half");
                ++p_;
                int low = 0;
                if (!Unit(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return Failed("high surrogate without its low half");
            }
        }
    }
    // At the 'u' of \uXXXX: reads the four digits.
    bool Unit(int& unit) {
        if (p_ + 4 >= t_.size()) return Failed("unfinished escape");
        unit = 0;
        for (size_t i = 1; i <= 4; ++i) {
            const int h = HexValue(t_[p_ + i]);
            if (h < 0) return Failed("invalid escape");
            unit = unit * 16 + h;
        }
        p_ += 5;
        return true;
    }

    // At '"': the string's text, as the reader decodes it.
    bool Text(std::string& out) {
        const size_t from = p_;
        bool plain = false;
        if (!String(plain)) return false;
        const std::string_view raw = t_.substr(from, p_ - from);
        if (plain) {
            out.assign(raw.substr(1, raw.size() - 2));
            return true;
        }
        auto v = JsonDecode(raw);
        if (!v.ok() || !v->is_string()) return Failed("undecodable string");
        out = v->get<std::string>();
        return true;
    }

    bool Number() {
        const size_t from = p_;
        if (t_[p_] == '-') ++p_;
        if (p_ >= t_.size() || !Digit(t_[p_])) return Failed("invalid number");
        if (t_[p_] == '0') {
            ++p_;
        } else {
            while (p_ < t_.size() && Digit(t_[p_])) ++p_;
        }
        const size_t int_digits = p_ - from;
        bool exponent = false;
        if (p_ < t_.size() && t_[p_] == '.') {
            ++p_;
            if (p_ >= t_.size() || !Digit(t_[p_])) return Failed("invalid number");
            while (p_ < t_.size() && Digit(t_[p_])) ++p_;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            exponent = true;
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
            if (p_ >= t_.size() || !Digit(t_[p_])) return Failed("invalid number");
            while (p_ < t_.size() && Digit(t_[p_])) ++p_;
        }
        // The reader refuses a number beyond the double range; only long or scaled ones can be.
        if (exponent || int_digits > 300) {
            const std::string text(t_.substr(from, p_ - from));
            if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return Failed("number overflow");
        }
        return true;
    }

    bool Word(std::string_view w) {
        if (t_.compare(p_, w.size(), w) != 0) return Failed("invalid literal");
        p_ += w.size();
        return true;
    }

    // An object's members: each is handed to `member` (its name's start and its name) with the
    // position at its value, which `member` reads. The engine form has the names in ascending order.
    template <class Member>
    bool Members(Member&& member) {
        if (!Enter()) return false;
        ++p_;
        if (Next('}')) {
            --depth_;
            return true;
        }
        std::string name, last;
        for (bool first = true;; first = false) {
            SkipBlank();
            const size_t start = p_;
            if (p_ >= t_.size() || t_[p_] != '"') return Failed("object key expected");
            if (!Text(name)) return false;
            if (!first && !(last < name)) engine_ = false;
            if (!Next(':')) return Failed("':' expected");
            SkipBlank();
            if (!member(start, name)) return false;
            last.swap(name);
            if (Next(',')) continue;
            if (Next('}')) {
                --depth_;
                return true;
            }
            return Failed("',' or '}' expected");
        }
    }

    // A list's elements: each is handed to `element` with the position at it.
    template <class Element>
    bool Elements(Element&& element) {
        if (!Enter()) return false;
        ++p_;
        if (Next(']')) {
            --depth_;
            return true;
        }
        for (;;) {
            SkipBlank();
            if (!element()) return false;
            if (Next(',')) continue;
            if (Next(']')) {
                --depth_;
                return true;
            }
            return Failed("',' or ']' expected");
        }
    }

    // Any value, checked and skipped.
    bool Value() {
        SkipBlank();
        if (p_ >= t_.size()) return Failed("unexpected end of JSON input");
        bool plain = false;
        switch (t_[p_]) {
            case '{':
                return Members([&](size_t, const std::string&) { return Value(); });
            case '[':
                return Elements([&] { return Value(); });
            case '"':
                return String(plain);
            case 't':
                return Word("true");
            case 'f':
                return Word("false");
            case 'n':
                return Word("null");
            default:
                if (t_[p_] == '-' || Digit(t_[p_])) return Number();
                return Failed("invalid character");
        }
    }

    static void AddName(JsonEntries& out, JsonEntries::Entry& e, std::string_view name) {
        e.name_at = static_cast<uint32_t>(out.names.size());
        e.name_size = static_cast<uint32_t>(name.size());
        e.named = true;
        out.names += name;
    }

    bool TopObject(JsonEntries& out) {
        return Members([&](size_t start, const std::string& name) {
            JsonEntries::Entry e;
            e.start = start;
            e.value = p_;
            if (!Value()) return false;
            e.end = p_;
            AddName(out, e, name);
            out.entries.push_back(e);
            return true;
        });
    }

    bool TopList(JsonEntries& out) {
        return Elements([&] {
            JsonEntries::Entry e;
            e.start = e.value = p_;
            if (p_ >= t_.size() || t_[p_] != '{') {
                if (!Value()) return false;
            } else {
                // An object element is named by its last "name" member when that is a text.
                std::string element_name;
                bool named = false;
                const bool ok = Members([&](size_t, const std::string& key) {
                    if (key != "name") return Value();
                    named = p_ < t_.size() && t_[p_] == '"';
                    return named ? Text(element_name) : Value();
                });
                if (!ok) return false;
                if (named) AddName(out, e, element_name);
            }
            e.end = p_;
            out.entries.push_back(e);
            return true;
        });
    }

    std::string_view t_;
    size_t p_ = 0;
    int depth_ = 0;
    bool engine_ = true;
    Err error_;
};

// ---- versions of files, kept by path ----

// The same version of a file: the same file (the inode cannot be another's while a version of it
// is held open), neither modified nor replaced since.
bool SameVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

using Version = JsonEntriesFile::Version;

std::mutex g_mu;
std::map<std::string, std::shared_ptr<const Version>>& Cache() {
    static auto* m = new std::map<std::string, std::shared_ptr<const Version>>;
    return *m;
}
std::atomic<uint64_t> g_scans{0};

std::shared_ptr<const Version> Cached(const std::string& key, const struct stat& st) {
    std::lock_guard g(g_mu);
    auto it = Cache().find(key);
    return it != Cache().end() && SameVersion(it->second->st, st) ? it->second : nullptr;
}

// The last close of a replaced file frees its pages and blocks, and its index its entries. For
// the settings of many sites that takes milliseconds, and where the disk discards freed blocks the
// next sync waits for that too: a large one is let go a while after the change that replaced it,
// on a thread of its own, which then commits the freeing itself. Files held so keep their disk
// space: beyond a bound the oldest go at once, so that many changes in a row cannot fill the disk.
constexpr off_t kLetGoAside = 1 << 20;
std::atomic<int64_t> g_let_go_after_ms{1000};
std::atomic<int64_t> g_let_go_held_max{256 << 20};

class LetGo {
public:
    // Never destroyed: its thread may still run while the process ends.
    static LetGo& Get() {
        static auto* l = new LetGo;
        return *l;
    }

    void Later(std::shared_ptr<const Version> v) {
        std::unique_lock lk(mu_);
        held_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(g_let_go_after_ms.load()),
                         std::move(v)});
        if (!started_) {
            try {
                core::StartThread([this] { Run(); }).detach();
                started_ = true;
            } catch (...) {  // no thread to be had: let go here
                auto going = std::move(held_.back().v);
                held_.pop_back();
                lk.unlock();
                return;
            }
        }
        lk.unlock();
        cv_.notify_one();
    }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::shared_ptr<const Version> v;
    };

    void Run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (held_.empty()) {
                cv_.wait(lk);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto due = [&] { return held_.front().due <= now || HeldBytes() > g_let_go_held_max.load(); };
            if (!due()) {
                cv_.wait_until(lk, held_.front().due);
                continue;
            }
            std::vector<std::shared_ptr<const Version>> going;
            while (!held_.empty() && due()) {
                going.push_back(std::move(held_.front().v));
                held_.pop_front();
            }
            lk.unlock();
            going.clear();
            CommitFreed();
            lk.lock();
        }
    }

    // The disk space the held files keep: the copies of a file under two names are one file.
    int64_t HeldBytes() const {
        int64_t bytes = 0;
        for (size_t i = 0; i < held_.size(); ++i) {
            const struct stat& st = held_[i].v->st;
            const auto same = [&](const Held& h) { return h.v->st.st_dev == st.st_dev && h.v->st.st_ino == st.st_ino; };
            if (std::none_of(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i), same)) bytes += st.st_size;
        }
        return bytes;
    }

    // A sync of a folder whose times changed commits the filesystem's open transaction, and with
    // it the blocks just freed (and their discard), here rather than in a change's first sync.
    // The folder of the engine files' locks: ours, and watched by nobody.
    static void CommitFreed() {
        const int fd = open(common::AbsPath("./data/locks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        (void)futimens(fd, nullptr);
        (void)fsync(fd);
        close(fd);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Held> held_;
    bool started_ = false;
};

void Remember(const std::string& key, std::shared_ptr<const Version> v) {
    std::shared_ptr<const Version> old;
    {
        std::lock_guard g(g_mu);
        old = std::exchange(Cache()[key], std::move(v));
    }
    if (old && old->st.st_size >= kLetGoAside) LetGo::Get().Later(std::move(old));
}

Err ReadAll(int fd, std::string& out, size_t size, const std::string& path) {
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err::FromErrno("read " + path);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return {};
}

// Copies [from, to) of the file onto the end of out.
// The disk is sent what is copied so far every few megabytes, so that writing it out overlaps the
// rest of the copy rather than following it.
constexpr uint64_t kFlushEvery = 4 << 20;

Err CopyRange(int in, uint64_t from, uint64_t to, int out) {
    auto off = static_cast<off_t>(from);
    while (static_cast<uint64_t>(off) < to) {
        const uint64_t want = std::min(kFlushEvery, to - static_cast<uint64_t>(off));
        const ssize_t n = copy_file_range(in, &off, out, nullptr, want, 0);
        if (n > 0) {
            if (static_cast<uint64_t>(off) < to) (void)sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return Err("copy: the file ended early");
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Err::FromErrno("copy");
        // No copy in the kernel between these two: through a buffer.
        std::string buf(1 << 20, '\0');
        while (static_cast<uint64_t>(off) < to) {
            const size_t want = std::min<uint64_t>(buf.size(), to - static_cast<uint64_t>(off));
            const ssize_t r = pread(in, buf.data(), want, off);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r < 0 ? Err::FromErrno("read") : Err("copy: the file ended early");
            if (Err e = common::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(r)), "copy")) return e;
            off += r;
        }
    }
    return {};
}

Err WriteBytes(int fd, std::string_view bytes) {
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err::FromErrno("write");
        off += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

Result<JsonEntries> ScanJsonEntries(std::string_view text) { return Scanner(text).Run(); }

// A part of a new version: bytes of the open file, or new bytes.
struct JsonEntriesFile::Piece {
    uint64_t from = 0, to = 0;
    std::string bytes;
    bool own = false;
};

// Where the entries of a new text lie, for the record of known versions. A large one is worked
// out on a thread of its own while the text is written, which mostly waits for the disk; a small
// one when it is asked for. None (null) when it could not be had: the next read scans the file.
class JsonEntriesFile::LaterIndex {
public:
    using Make = std::function<std::shared_ptr<const JsonEntries>()>;
    LaterIndex(const JsonEntries& old, Make make) : make_(std::move(make)) {
        if (old.entries.size() < kBeside) return;
        try {
            beside_ = core::StartThread([this] { index_ = Made(); });
        } catch (...) {  // no thread to be had: made when asked for
        }
    }
    LaterIndex(const LaterIndex&) = delete;
    LaterIndex& operator=(const LaterIndex&) = delete;
    ~LaterIndex() {
        if (beside_.joinable()) beside_.join();
    }

    std::shared_ptr<const JsonEntries> Get() {
        if (beside_.joinable()) beside_.join();
        else if (!index_) index_ = Made();
        return index_;
    }

private:
    // Entries below which a thread costs more than it saves.
    static constexpr size_t kBeside = 2000;

    std::shared_ptr<const JsonEntries> Made() {
        try {
            return make_();
        } catch (...) {
            return nullptr;
        }
    }

    Make make_;
    std::thread beside_;
    std::shared_ptr<const JsonEntries> index_;
};

namespace {

// Builds a new text out of pieces and, beside it, where its entries lie.
class Builder {
public:
    // Without its index, a builder only says which bytes the new text holds.
    Builder(const JsonEntries& old, bool with_index) : old_(old), with_index_(with_index) {
        if (!with_index_) return;
        index_.entries.reserve(old.entries.size() + 1);
        index_.names.reserve(old.names.size() + 256);
    }

    void Source(uint64_t from, uint64_t to) {
        if (from == to) return;
        if (!from_.empty() && !own_.back() && to_.back() == from) {
            to_.back() = to;
        } else {
            from_.push_back(from);
            to_.push_back(to);
            bytes_.emplace_back();
            own_.push_back(false);
        }
        size_ += to - from;
    }
    void Bytes(std::string_view b) {
        if (b.empty()) return;
        from_.push_back(0);
        to_.push_back(0);
        bytes_.emplace_back(b);
        own_.push_back(true);
        size_ += b.size();
    }
    // The "," before an old entry: the one in front of it in the old text when that follows what
    // was copied last, so the copy stays one range.
    void Comma(const JsonEntries::Entry& e) {
        if (&e != &old_.entries.front() && !own_.empty() && !own_.back() && to_.back() == e.start - 1)
            Source(e.start - 1, e.start);
        else
            Bytes(",");
    }
    // An old entry copied whole at the current place (its bytes from start to end).
    void OldEntry(const JsonEntries::Entry& e) {
        if (!with_index_) {
            Source(e.start, e.end);
            return;
        }
        JsonEntries::Entry n = e;
        n.start = size_;
        n.value = size_ + (e.value - e.start);
        n.end = size_ + (e.end - e.start);
        if (e.named) Name(n, old_.Name(e));
        Source(e.start, e.end);
        index_.entries.push_back(n);
    }
    // A new entry: its full bytes, where its value starts in them, and its name.
    void NewEntry(std::string_view bytes, uint64_t value_offset, std::optional<std::string_view> name) {
        if (!with_index_) {
            Bytes(bytes);
            return;
        }
        JsonEntries::Entry n;
        n.start = size_;
        n.value = size_ + value_offset;
        n.end = size_ + bytes.size();
        if (name) Name(n, *name);
        Bytes(bytes);
        index_.entries.push_back(n);
    }

    template <class PieceT>
    std::vector<PieceT> Pieces() const {
        std::vector<PieceT> out(from_.size());
        for (size_t i = 0; i < out.size(); ++i) {
            out[i].from = from_[i];
            out[i].to = to_[i];
            out[i].bytes = bytes_[i];
            out[i].own = own_[i];
        }
        return out;
    }
    std::shared_ptr<const JsonEntries> Index(JsonEntries::Kind kind) {
        index_.kind = kind;
        index_.engine_form = true;
        index_.size = size_;
        return std::make_shared<const JsonEntries>(std::move(index_));
    }

private:
    void Name(JsonEntries::Entry& n, std::string_view name) {
        n.named = true;
        n.name_at = static_cast<uint32_t>(index_.names.size());
        n.name_size = static_cast<uint32_t>(name.size());
        index_.names += name;
    }

    const JsonEntries& old_;
    const bool with_index_;
    JsonEntries index_;
    uint64_t size_ = 0;
    std::vector<uint64_t> from_, to_;
    std::vector<std::string> bytes_;
    std::vector<bool> own_;
};

}  // namespace

Result<JsonEntriesFile> JsonEntriesFile::Open(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Err(kFileNotExist);
        return Err::FromErrno("open " + path);
    }
    auto v = std::make_shared<Version>();
    v->fd = fd;
    struct stat& st = v->st;
    if (fstat(fd, &st) != 0) return Err::FromErrno("stat " + path);
    if (S_ISDIR(st.st_mode)) return Err("read " + path + ": is a directory");
    const std::string key = common::CleanPath(path);
    JsonEntriesFile f;
    if (auto known = Cached(key, st)) {
        f.v_ = std::move(known);
        return f;
    }
    std::string text;
    if (Err e = ReadAll(fd, text, static_cast<size_t>(st.st_size), path)) return e;
    auto scanned = ScanJsonEntries(text);
    if (!scanned.ok()) return scanned.err();
    ++g_scans;
    v->index = std::make_shared<const JsonEntries>(std::move(*scanned));
    if (v->index->size == static_cast<uint64_t>(st.st_size)) Remember(key, v);
    f.v_ = std::move(v);
    return f;
}

const JsonEntries& JsonEntriesFile::Entries() const { return *v_->index; }

Result<std::string> JsonEntriesFile::Bytes(uint64_t from, uint64_t to) const {
    std::string out;
    out.resize(to - from);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = pread(v_->fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? Err::FromErrno("read") : Err("read: the file ended early");
        got += static_cast<size_t>(n);
    }
    return out;
}

Result<std::optional<Json>> JsonEntriesFile::Member(std::string_view name) const {
    auto bytes = MemberText(name);
    if (!bytes.ok()) return bytes.err();
    if (!*bytes) return std::optional<Json>();
    auto v = JsonDecode(**bytes);
    if (!v.ok()) return v.err();
    return std::optional<Json>(std::move(*v));
}

Result<std::optional<std::string>> JsonEntriesFile::MemberText(std::string_view name) const {
    const JsonEntries& x = *v_->index;
    if (x.kind == JsonEntries::Kind::kNull) return std::optional<std::string>();
    if (x.kind != JsonEntries::Kind::kObject) return Err("json: cannot read a member of a value that is no object");
    const JsonEntries::Entry* found = nullptr;
    if (x.engine_form) {
        auto it = std::lower_bound(x.entries.begin(), x.entries.end(), name,
                                   [&](const JsonEntries::Entry& e, std::string_view n) { return x.Name(e) < n; });
        if (it != x.entries.end() && x.Name(*it) == name) found = &*it;
    } else {
        for (const auto& e : x.entries)
            if (x.Name(e) == name) found = &e;  // the last one, as the reader keeps it
    }
    if (!found) return std::optional<std::string>();
    auto bytes = Bytes(found->value, found->end);
    if (!bytes.ok()) return bytes.err();
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::vector<Json>> JsonEntriesFile::Named(std::string_view name) const {
    const JsonEntries& x = *v_->index;
    std::vector<Json> out;
    if (x.kind == JsonEntries::Kind::kNull) return out;
    if (x.kind != JsonEntries::Kind::kList) return Err("json: cannot read the elements of a value that is no list");
    for (const auto& e : x.entries) {
        if (!e.named || x.Name(e) != name) continue;
        auto bytes = Bytes(e.value, e.end);
        if (!bytes.ok()) return bytes.err();
        auto v = JsonDecode(*bytes);
        if (!v.ok()) return v.err();
        out.push_back(std::move(*v));
    }
    return out;
}

std::vector<Err> JsonEntriesFile::WriteWithMember(std::string_view name, std::string_view value,
                                                  const std::vector<std::string>& targets, bool stop_at_failure) const {
    const JsonEntries& x = *v_->index;
    if (x.kind != JsonEntries::Kind::kObject || !x.engine_form) return {Err(kNotEngineForm)};
    auto encoded_name = JsonEncode(Json(std::string(name)));
    if (!encoded_name.ok()) return {encoded_name.err()};
    const std::string lead = *encoded_name + ":";
    auto it = std::lower_bound(x.entries.begin(), x.entries.end(), name,
                               [&](const JsonEntries::Entry& e, std::string_view n) { return x.Name(e) < n; });
    auto build = [&, it](bool with_index) {
        Builder b(x, with_index);
        b.Source(0, 1);  // "{"
        bool first = true;
        auto member = [&] {
            if (!first) b.Bytes(",");
            first = false;
            b.NewEntry(lead + std::string(value), lead.size(), name);
        };
        for (auto e = x.entries.begin(); e != x.entries.end(); ++e) {
            if (e == it) {
                member();
                if (x.Name(*e) == name) continue;  // replaced
            }
            if (!first) b.Comma(*e);
            first = false;
            b.OldEntry(*e);
        }
        if (it == x.entries.end()) member();
        b.Source(x.size - 1, x.size);  // "}"
        return b;
    };
    LaterIndex index(x, [&] { return build(true).Index(JsonEntries::Kind::kObject); });
    return WritePieces(build(false).Pieces<Piece>(), index, targets, stop_at_failure);
}

std::vector<Err> JsonEntriesFile::WriteWithNamed(std::string_view name, std::string_view replacement,
                                                 std::string_view addition, const std::vector<std::string>& targets,
                                                 bool stop_at_failure) const {
    const JsonEntries& x = *v_->index;
    if (x.kind != JsonEntries::Kind::kList || !x.engine_form) return {Err(kNotEngineForm)};
    // What the new element is named, as a reader of the new file would find it.
    auto element_name = [](std::string_view element) -> std::optional<std::string> {
        auto s = ScanJsonEntries("[" + std::string(element) + "]");
        if (!s.ok() || s->entries.size() != 1 || !s->entries[0].named) return std::nullopt;
        return std::string(s->Name(s->entries[0]));
    };
    auto build = [&](bool with_index) {
        Builder b(x, with_index);
        b.Source(0, 1);  // "["
        bool first = true, found = false;
        auto add = [&](std::string_view element) {
            if (!first) b.Bytes(",");
            first = false;
            const auto n = with_index ? element_name(element) : std::nullopt;
            b.NewEntry(element, 0, n ? std::optional<std::string_view>(*n) : std::nullopt);
        };
        for (const auto& e : x.entries) {
            if (e.named && x.Name(e) == name) {
                found = true;
                if (!replacement.empty()) add(replacement);
                continue;
            }
            if (!first) b.Comma(e);
            first = false;
            b.OldEntry(e);
        }
        if (!found && !addition.empty()) add(addition);
        b.Source(x.size - 1, x.size);  // "]"
        return b;
    };
    LaterIndex index(x, [&] { return build(true).Index(JsonEntries::Kind::kList); });
    return WritePieces(build(false).Pieces<Piece>(), index, targets, stop_at_failure);
}

std::vector<Err> JsonEntriesFile::WritePieces(const std::vector<Piece>& pieces, LaterIndex& later,
                                              const std::vector<std::string>& targets, bool stop_at_failure) const {
    std::vector<EngineFileLock> locks;
    std::vector<struct stat> written(targets.size());
    std::vector<common::AtomicWrite> writes;
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        common::AtomicWrite w;
        w.path = target;
        w.written = &written[i];
        if (i > 0) w.same_as = 0;  // every target gets the same bytes
        w.fill = [&, target](int fd) -> Err {
            for (const auto& p : pieces) {
                Err pe = p.own ? WriteBytes(fd, p.bytes) : CopyRange(v_->fd, p.from, p.to, fd);
                if (pe) return Err("write " + target + ": " + pe.Error());
            }
            return {};
        };
        writes.push_back(std::move(w));
    }
    // All held while the copies are written together, taken in EngineFileLocks' order (by path).
    std::vector<size_t> order(targets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return targets[a] < targets[b]; });
    for (size_t i : order) {
        auto lock = EngineFileLock::Acquire(targets[i]);
        if (lock.ok()) locks.push_back(std::move(*lock));
        else writes[i].refused = lock.err();
    }
    auto out = WriteFilesWith(std::move(writes), stop_at_failure);
    const std::shared_ptr<const JsonEntries> index = later.Get();
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i]) continue;
        const std::string& target = targets[i];
        // Known only when the file in place is still the one written (the rename changed its
        // change time, nothing else).
        auto v = std::make_shared<Version>();
        v->fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat& now = v->st;
        if (v->fd >= 0 && fstat(v->fd, &now) == 0 && now.st_ino == written[i].st_ino &&
            now.st_dev == written[i].st_dev && now.st_size == written[i].st_size &&
            now.st_mtim.tv_sec == written[i].st_mtim.tv_sec && now.st_mtim.tv_nsec == written[i].st_mtim.tv_nsec &&
            index && static_cast<uint64_t>(now.st_size) == index->size) {
            v->index = index;
            Remember(common::CleanPath(target), std::move(v));
        }
    }
    return out;
}

namespace testing {
uint64_t Scans() { return g_scans.load(); }
void SetLetGoAfterMs(int64_t ms) { g_let_go_after_ms.store(ms); }
void SetLetGoHeldMaxBytes(int64_t bytes) { g_let_go_held_max.store(bytes); }
}  // namespace testing

}  // namespace pl::pub
