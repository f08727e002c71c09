// The static file side of the server: what a standard file server answers for one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "core/common/common.h"
#include "core/common/text.h"
#include "core/server_internal.h"

namespace pl::core::internal {
namespace {

// Caps the buffer in WriteSpan, so a large file is never held in memory whole.
constexpr size_t kReadChunk = 256 * 1024;

struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
};

// How ServeContent answers: kOne gives 206, kNone (nothing but empty parts, as in "bytes=,") and
// kWhole (several usable ranges) give the full content with 200, and the other two give 416.
enum class RangeResult { kNone, kOne, kWhole, kNoOverlap, kInvalid };

std::optional<int64_t> ParseNonNegative(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use and accepts a minus sign, so the end
    // pointer and the sign are both checked: "12x" and "-1" fail, as does a number too large for
    // int64_t.
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// Reads a Range header against a content size.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange& out) {
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
    std::vector<ByteRange> ranges;
    bool no_overlap = false;
    std::string_view rest = header.substr(kPrefix.size());
    while (true) {
        size_t comma = rest.find(',');
        std::string_view part = common::TrimSpaceView(rest.substr(0, comma));
        // Empty list parts are skipped, so "bytes=0-9,," still counts as one range.
        if (!part.empty()) {
            size_t dash = part.find('-');
            if (dash == std::string_view::npos) return RangeResult::kInvalid;
            std::string_view a = common::TrimSpaceView(part.substr(0, dash));
            std::string_view b = common::TrimSpaceView(part.substr(dash + 1));
            ByteRange r;
            if (a.empty()) {
                // Suffix form: the last n bytes.
                auto n = ParseNonNegative(b);
                if (!n) return RangeResult::kInvalid;
                if (*n == 0) {
                    no_overlap = true;
                } else {
                    // A suffix longer than the content means all of it. With size 200, "-50" gives
                    // start 150 and length 50, while "-500" gives start 0 and length 200.
                    if (*n > size) *n = size;
                    r.start = size - *n;
                    r.length = *n;
                    ranges.push_back(r);
                }
            } else {
                auto s = ParseNonNegative(a);
                if (!s) return RangeResult::kInvalid;
                // A start beyond the end does not reject the header, since another part may still
                // be usable.
                if (*s >= size) {
                    no_overlap = true;
                } else {
                    r.start = *s;
                    if (b.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto e = ParseNonNegative(b);
                        if (!e || *s > *e) return RangeResult::kInvalid;
                        // Both ends are inclusive, hence the + 1 below. With size 200, "150-999"
                        // is cut to end 199 and gives length 50.
                        if (*e >= size) *e = size - 1;
                        r.length = *e - r.start + 1;
                    }
                    ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // no_overlap counts only when no usable range is left: with size 200, "bytes=500-,0-9" still
    // yields the single range 0-9.
    if (ranges.empty()) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kNone;
    if (ranges.size() > 1) return RangeResult::kWhole;
    out = ranges.front();
    return RangeResult::kOne;
}

// Sends one span, which the caller must keep within the content. Bytes in memory go out as one
// slice; a file is copied chunk by chunk with pread, which takes explicit offsets and leaves the
// descriptor's own position alone.
Err WriteSpan(ResponseWriter& w, const ContentSource& src, int64_t start, int64_t length) {
    if (src.fd < 0) return w.WriteStatic(src.data.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    std::string buf(static_cast<size_t>(std::min<int64_t>(length, kReadChunk)), '\0');
    int64_t pos = start;
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
        ssize_t n = ::pread(src.fd, buf.data(), want, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err::FromErrno("read");
        }
        // End of file before the span is complete. Without this exit length would stop falling and
        // the loop would never end.
        if (n == 0) return Err("file shrank while it was sent");
        if (auto e = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
        pos += n;
        length -= n;
    }
    return {};
}

}  // namespace

// Replaces a Content-Type set earlier, which matters when ServeContent turns to an error after
// choosing the file's type. Headers are set before WriteHeader sends the status.
void TextError(ResponseWriter& w, int status, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body(text);
    body += '\n';
    (void)w.Write(body);
}

std::string SniffContentType(std::string_view head) {
    head = head.substr(0, 512);
    size_t i = 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    const std::string_view rest = head.substr(i);
    if (rest.size() >= 5 && (EqualFold(rest.substr(0, 5), "<html") || EqualFold(rest.substr(0, 5), "<!doc")))
        return "text/html; charset=utf-8";
    // Searches all of head, including the skipped white space, but only after the HTML test, so a
    // page that contains a NUL byte still counts as HTML.
    if (head.find('\0') != std::string_view::npos) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::string ContentTypeByName(std::string_view name) {
    // Only the part from the last dot counts, in any ASCII letter case: "app.min.JS" is looked up
    // as ".js". A dot in a directory name does no harm, as ".d/file" matches no entry.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".map", "application/json"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
    };
    for (const auto& [e, t] : kTypes)
        if (ext == e) return t;
    return {};
}

std::string HttpDate(int64_t unix_seconds) {
    // Replies ask for the same few dates (now, a file's time) again and again.
    struct Memo {
        int64_t at = INT64_MIN;
        char text[40] = {};
    };
    // Each thread has its own two slots, so no lock is needed. A miss overwrites them in turn,
    // whichever was used last; a hit leaves the turn unchanged.
    thread_local Memo memo[2];
    thread_local unsigned next = 0;
    for (const Memo& m : memo)
        if (m.at == unix_seconds) return m.text;
    Memo& m = memo[next++ % 2];
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Fixed English names keep the text independent of the process locale, which strftime would
    // follow.
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(m.text, sizeof m.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    m.at = unix_seconds;
    return m.text;
}

int64_t ParseHttpDate(std::string_view text) {
    std::string s(common::TrimSpaceView(text));
    std::tm tm{};
    // The three date forms of HTTP: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37
    // GMT" and "Sun Nov  6 08:49:37 1994".
    for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // A failed attempt may have filled some fields, so each format starts from a cleared tm.
        tm = {};
        const char* end = strptime(s.c_str(), fmt, &tm);
        // The format must consume the whole text. timegm reads the fields as UTC, where mktime
        // would apply the local time zone.
        if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
    }
    return -1;
}

std::string CleanRoutePath(std::string_view path) {
    if (path.empty()) return "/";
    std::string p(path);
    if (p.front() != '/') p.insert(p.begin(), '/');
    std::string np = common::CleanPath(p);
    // The final slash is judged on the path before cleaning. The root is left out, or it would
    // become "//".
    if (p.back() == '/' && np != "/") np += '/';
    return np;
}

std::string EscapePath(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; a UTF-8 "é" becomes
    // "%C3%A9". A "%" is escaped too, so an already escaped path is escaped again.
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::strchr("-_.~$&+,/:;=@", c) != nullptr) {
            // strchr also matches the terminating NUL of its list, so a zero byte gets this far
            // and must fall through to become "%00".
            if (c != 0) {
                out += static_cast<char>(c);
                continue;
            }
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Works in a fixed order: content type, date conditions, range, then the headers and body. Every
// header has to be set before WriteHeader, and each early return has already sent its own status.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t mtime,
                  const ContentSource& src) {
    Headers& h = w.Header();
    const int64_t size = src.fd >= 0 ? src.size : static_cast<int64_t>(src.data.size());
    // A type set by the caller wins over both the name and the content.
    if (!h.Has("Content-Type")) {
        std::string ct = ContentTypeByName(name);
        if (ct.empty()) {
            std::string head;
            if (src.fd >= 0) {
                head.resize(static_cast<size_t>(std::min<int64_t>(size, 512)));
                ssize_t n = ::pread(src.fd, head.data(), head.size(), 0);
                // Cuts the buffer to what was really read. Left-over zero bytes would make
                // SniffContentType report a short text as binary.
                head.resize(n > 0 ? static_cast<size_t>(n) : 0);
            } else {
                head = std::string(src.data.substr(0, 512));
            }
            ct = SniffContentType(head);
        }
        h.Set("Content-Type", ct);
    }
    if (mtime > 0) h.Set("Last-Modified", HttpDate(mtime));

    const bool get_or_head = r.method == "GET" || r.method == "HEAD";
    // A modification time of zero or less counts as unknown: no Last-Modified is sent and the date
    // conditions are skipped.
    if (mtime > 0) {
        if (auto ius = r.headers.Get("If-Unmodified-Since"); !ius.empty()) {
            int64_t t = ParseHttpDate(ius);
            // A date that cannot be parsed comes back as -1 and the condition is ignored.
            if (t >= 0 && mtime > t) {
                w.WriteHeader(412);
                return;
            }
        }
        // The mere presence of If-None-Match switches the date check off, so such a request goes
        // on to the content.
        if (get_or_head && !r.headers.Has("If-None-Match")) {
            if (auto ims = r.headers.Get("If-Modified-Since"); !ims.empty()) {
                int64_t t = ParseHttpDate(ims);
                if (t >= 0 && mtime <= t) {
                    // A 304 carries no body, so the headers describing one are removed, including
                    // any the caller set. Last-Modified stays.
                    h.Del("Content-Type");
                    h.Del("Content-Length");
                    h.Del("Content-Encoding");
                    w.WriteHeader(304);
                    return;
                }
            }
        }
    }

    int status = 200;
    int64_t start = 0, length = size;
    std::string range = r.headers.Get("Range");
    if (!range.empty() && get_or_head) {
        // A Range with If-Range applies only while the content is unchanged.
        if (auto ir = r.headers.Get("If-Range"); !ir.empty()) {
            int64_t t = ParseHttpDate(ir);
            // Only a date equal to mtime keeps the range. An entity tag does not parse as a date,
            // so it leads to the full content with 200.
            if (t < 0 || mtime <= 0 || t != mtime) range.clear();
        }
    }
    if (!range.empty() && get_or_head) {
        ByteRange br;
        switch (ParseRange(range, size, br)) {
            case RangeResult::kInvalid:
                TextError(w, 416, "invalid range");
                return;
            case RangeResult::kNoOverlap:
                h.Set("Content-Range", "bytes */" + std::to_string(size));
                TextError(w, 416, "invalid range: failed to overlap");
                return;
            case RangeResult::kOne:
                start = br.start;
                length = br.length;
                status = 206;
                // The last position is inclusive: start 200 and length 100 of 1000 bytes give
                // "bytes 200-299/1000".
                h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                           "/" + std::to_string(size));
                break;
            case RangeResult::kNone:
            case RangeResult::kWhole:
                break;
        }
    }
    h.Set("Accept-Ranges", "bytes");
    // This is the length of the span, not of the file: 100 in the example above.
    if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(length));
    w.WriteHeader(status);
    // HEAD leaves only here, so it gets the same status and headers as GET.
    if (r.method == "HEAD" || length == 0) return;
    (void)WriteSpan(w, src, start, length);
}

bool ServeDiskFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view name) {
    // Closes the descriptor on every return path. ContentSource merely borrows it, so f must
    // outlive the ServeContent call.
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return false;
    struct stat st {};
    // Checking the open descriptor instead of the path ensures that the file examined is the one
    // sent. A directory can be opened read-only too, so the type test is needed. Nothing has been
    // written to w yet, which leaves the caller free to answer differently on false.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ContentSource src;
    src.fd = f.fd;
    src.size = static_cast<int64_t>(st.st_size);
    ServeContent(w, r, name, static_cast<int64_t>(st.st_mtime), src);
    // True means that an answer was given, which may also be a 304, 412 or 416.
    return true;
}

}  // namespace pl::core::internal
