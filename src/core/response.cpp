/*
 * Builds the replies that handlers give back and writes them to the connection: JSON, HTML,
 * downloads and replies resolved later. Each reply's WriteResponse sets its headers, sends the
 * status and then the bytes, in that order, since headers cannot follow the status. A JSON result
 * is held either as a value or as a function that writes its text, and turns from the second into
 * the first once someone asks for the value. The writers at the end wrap another ResponseWriter,
 * one counting what passes through and one compressing it, so the wrapped writer must outlive
 * them.
 */
#include "core/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <vector>

#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/json_text.h"
#include "core/common/text.h"
#include "core/common/values.h"
#include "core/config.h"
#include "public/validate/validate.h"

namespace pl::core {
namespace {

// Read buffer of a file download: 1 << 20 is 1,048,576 bytes.
constexpr size_t kChunk = 1 << 20;

bool HasDoubleByte(std::string_view text) { return validate::Match("double_byte", text); }

bool PanelIsEnglish() { return Language() == "EN"; }

// A decimal integer (optional sign), or the fallback when the text is not one.
int64_t IntOr(std::string_view text, int64_t fallback) {
    int64_t v = 0;
    return common::ParseInt64(text, v) ? v : fallback;
}

// An open file shared by a download and its handler; closed by whichever ends last, or at
// the end of the handler.
struct OpenFile {
    int fd = -1;
    ~OpenFile() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        // Reset so that the destructor, running after an explicit Close, does not close a
        // descriptor number that may already belong to another file.
        fd = -1;
    }
};

}  // namespace

// ---- JSON replies ----

JsonResponse::JsonResponse(int64_t code, Json res, int64_t nonce, int status)
    : Code(code), Nonce(nonce), res_(std::make_unique<Json>(std::move(res))), status_(status) {}

// res_ stays null here, which marks the result as not yet decoded.
JsonResponse::JsonResponse(int64_t code, ResTextWriter res, int64_t nonce, int status)
    : Code(code), Nonce(nonce), res_text_(std::move(res)), status_(status) {}

JsonResponse::~JsonResponse() = default;

// Runs the text writer once, decodes what it wrote and then drops it; from then on res_ alone
// holds the result.
void JsonResponse::materialize() const {
    if (res_) return;
    std::string text;
    // The second argument is called between pieces of text; here it does nothing, so the whole
    // text gathers in memory.
    Err e = res_text_ ? res_text_(text, [] { return Err(); }) : Err();
    auto value = e ? Result<Json>(Json(), e) : JsonDecode(text);
    // A failed writer or unreadable text becomes the result itself, as the error's text, since the
    // callers of Res() get no error back.
    res_ = std::make_unique<Json>(value.ok() ? std::move(*value) : Json(value.err().Error()));
    res_text_ = nullptr;
}

// Changes made through this reference are sent, because Body and WriteResponse prefer res_ once it
// is set.
Json& JsonResponse::Res() {
    materialize();
    return *res_;
}

const Json& JsonResponse::Res() const {
    materialize();
    return *res_;
}

// shared_from_this needs the reply to be owned by a shared_ptr already, as those from
// CreateJsonResponse are.
std::shared_ptr<JsonResponse> JsonResponse::SetCode(int64_t code) {
    Code = code;
    return shared_from_this();
}

// Keeps the original text beside the short one in the result; ForRequest swaps it in for callers
// that ask.
std::shared_ptr<JsonResponse> JsonResponse::SetFullRefusal(std::string text) {
    full_refusal_ = std::move(text);
    return shared_from_this();
}

Json JsonResponse::ToJson() const {
    Json o = JsonRecord();
    o["code"] = Code;
    // Decodes a result that was given as a text writer, so this costs more memory than Body does.
    o["res"] = Res();
    o["nonce"] = Nonce;
    return o;
}

namespace {

// The text around the result: {"code":0,"res": ... ,"nonce":123} and the line feed.
std::string BodyHead(int64_t code) {
    std::string out = "{\"code\":";
    JsonAppendInt(out, code);
    out += ",\"res\":";
    return out;
}

std::string BodyTail(int64_t nonce) {
    std::string out = ",\"nonce\":";
    JsonAppendInt(out, nonce);
    out += "}\n";
    return out;
}

// Pieces of a written result are handed to the connection at about this size.
constexpr size_t kResPiece = 64 * 1024;

}  // namespace

Result<std::string> JsonResponse::Body() const {
    // The wrapper is written around the result, so the result is not copied into a value first.
    std::string out = BodyHead(Code);
    // Once the result has been asked for as a value it is encoded from there; otherwise the writer
    // appends straight into out.
    if (res_ || !res_text_) {
        if (Err e = JsonAppend(out, Res())) return e;
    } else if (Err e = res_text_(out, [] { return Err(); })) {
        return e;
    }
    out += BodyTail(Nonce);
    return out;
}

Err JsonResponse::WriteResponse(ResponseWriter& w, int status) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    // A result held as a value is encoded in full and sent with one Write.
    if (res_ || !res_text_) {
        auto body = Body();
        w.WriteHeader(status);
        if (!body.ok()) return body.err();
        return w.Write(body.value());
    }
    // Written as it is made, a piece at a time.
    w.WriteHeader(status);
    std::string piece = BodyHead(Code);
    // A quarter above the limit, 80 KiB in all, gives room for text appended past 64 KiB before
    // the next spill, without growing the buffer.
    piece.reserve(kResPiece + kResPiece / 4);
    // The result writer calls this between its parts. Below 65,536 bytes it does nothing; from
    // there on it sends the piece and empties it, and a write error goes back to the result
    // writer.
    auto spill = [&]() -> Err {
        if (piece.size() < kResPiece) return {};
        Err e = w.Write(piece);
        piece.clear();
        return e;
    };
    // The status has already gone out, so an error here ends the reply without its closing part.
    if (Err e = res_text_(piece, spill)) return e;
    piece += BodyTail(Nonce);
    // Sends whatever never reached the limit; for a small result this is the only write.
    return w.Write(piece);
}

JsonResponsePtr CreateJsonResponse(int64_t code, const Json& value, int status) {
    // LocateRecursive changes the value in place, so it works on a copy and the caller's value
    // stays as it was.
    Json v = value;
    common::LocateRecursive(v);
    return std::make_shared<JsonResponse>(code, std::move(v), clock::Unix(), status);
}

JsonResponsePtr CreateJsonResponse(int64_t code, Json&& value, int status) {
    Json v = std::move(value);
    common::LocateRecursive(v);
    return std::make_shared<JsonResponse>(code, std::move(v), clock::Unix(), status);
}

JsonResponsePtr CreateJsonResponse(int64_t code, const Err& error, int status) {
    // The error's text goes in as it is, without passing through LocateRecursive.
    return std::make_shared<JsonResponse>(code, Json(error.Error()), clock::Unix(), status);
}

JsonResponsePtr CreateJsonResponse(int64_t code, const JsonResponsePtr& value, int status) {
    // A finished reply is passed through with its own code and status; the arguments count only
    // when there is none, which gives a null result.
    if (value) return value;
    return CreateJsonResponse(code, Json(nullptr), status);
}

JsonResponsePtr Success(const Json& value) {
    // On an English panel a text matching the double_byte rule is replaced by a plain "Success";
    // lists and records are not looked into.
    if (value.is_string() && HasDoubleByte(value.get_ref<const std::string&>()) && PanelIsEnglish())
        return CreateJsonResponse(0, Json("Success"), 200);
    return CreateJsonResponse(0, value, 200);
}
JsonResponsePtr Success(Json&& value) {
    if (value.is_string() && HasDoubleByte(value.get_ref<const std::string&>()) && PanelIsEnglish())
        return CreateJsonResponse(0, Json("Success"), 200);
    // The value is moved only here, after the check above has read it.
    return CreateJsonResponse(0, std::move(value), 200);
}
JsonResponsePtr SuccessWritten(ResTextWriter res) {
    // The text is not known yet, so neither LocateRecursive nor the "Success" replacement applies
    // to it.
    return std::make_shared<JsonResponse>(0, std::move(res), clock::Unix(), 200);
}
// A null pointer counts as an empty text, since building a string from null is undefined.
JsonResponsePtr Success(const char* text) { return Success(Json(text ? text : "")); }
JsonResponsePtr Success(std::string_view text) { return Success(Json(std::string(text))); }
JsonResponsePtr Success(const std::string& text) { return Success(Json(text)); }
JsonResponsePtr Success(const Err& error) { return CreateJsonResponse(0, error, 200); }
JsonResponsePtr Success(const JsonResponsePtr& reply) { return CreateJsonResponse(0, reply, 200); }
JsonResponsePtr Success() { return CreateJsonResponse(0, Json(nullptr), 200); }

JsonResponsePtr Fail(const Json& value) {
    // The short "Fail" hides the reason, so the original text is kept with the reply for
    // ForRequest.
    if (value.is_string() && HasDoubleByte(value.get_ref<const std::string&>()) && PanelIsEnglish())
        return CreateJsonResponse(-1, Json("Fail"), 400)->SetFullRefusal(value.get<std::string>());
    return CreateJsonResponse(-1, value, 400);
}
JsonResponsePtr Fail(const char* text) { return Fail(Json(text ? text : "")); }
JsonResponsePtr Fail(std::string_view text) { return Fail(Json(std::string(text))); }
JsonResponsePtr Fail(const std::string& text) { return Fail(Json(text)); }
JsonResponsePtr Fail(const Err& error) {
    // The same replacement as for a text, done here because this path does not go through the Json
    // overload.
    if (HasDoubleByte(error.Error()) && PanelIsEnglish())
        return CreateJsonResponse(-1, Json("Fail"), 400)->SetFullRefusal(error.Error());
    return CreateJsonResponse(-1, error, 400);
}

bool WantsFullRefusal(const Request& r) { return r.headers.Get(kFullRefusalHeader) == "full"; }

// Must run before the reply is written, as it changes the result. It touches only JSON refusals
// whose text was shortened, and only when the request's header asks for the full one.
void ForRequest(const Request& r, Response& reply) {
    auto* json = dynamic_cast<JsonResponse*>(&reply);
    if (!json || json->Code == 0 || !json->FullRefusal() || !WantsFullRefusal(r)) return;
    json->Res() = *json->FullRefusal();
}
JsonResponsePtr Fail(const JsonResponsePtr& reply) { return CreateJsonResponse(-1, reply, 400); }

// ---- HTML ----

Err HtmlResponse::WriteResponse(ResponseWriter& w, int status) { return Html(w, page, status); }

Err Html(ResponseWriter& w, std::string_view page, int status) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    return w.Write(page);
}

// ---- downloads ----

Err DownloadResponse::Write(std::string_view bytes) {
    // writer is set by WriteResponse just before it runs the handler; earlier calls get this
    // error.
    if (!writer) return Err("下载未开始");
    return writer->Write(bytes);
}

Err DownloadResponse::WriteResponse(ResponseWriter& w, int status) {
    // Checked before any header is touched, so the caller can still send another reply.
    if (!handler) return Err("处理函数未设置");
    Headers& h = w.Header();
    h.Set("Content-Description", "File Transfer");
    h.Set("Content-Type", "application/octet-stream");
    // Escaped because the name goes into a header value.
    h.Set("Content-Disposition", "attachment;filename=" + QueryEscape(Filename));
    h.Set("Expires", "0");
    h.Set("Cache-Control", "must-revalidate");
    h.Set("Pragma", "Public");
    // With a size of zero or less, neither a length nor range support is announced.
    if (FileSize > 0) {
        h.Set("Accept-Ranges", "bytes");
        h.Set("Content-Length", std::to_string(FileSize));
        // Only LoggingResponseWriter gives access to the request. With another writer on the
        // outside the cast fails, Range is ignored and the whole file is sent.
        auto* lw = dynamic_cast<LoggingResponseWriter*>(&w);
        if (SupportPartial && lw) {
            std::string range = common::TrimSpace(lw->request().headers.Get("Range"));
            constexpr std::string_view kPrefix = "bytes=";
            if (range.compare(0, kPrefix.size(), kPrefix) == 0) {
                std::string_view spec = std::string_view(range).substr(kPrefix.size());
                std::vector<std::string_view> pieces;
                // Cuts at each dash: "0-499" gives "0" and "499", "500-" gives "500" and an empty
                // piece.
                for (size_t i = 0;;) {
                    size_t j = spec.find('-', i);
                    pieces.push_back(spec.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
                    if (j == std::string_view::npos) break;
                    i = j + 1;
                }
                if (pieces.size() >= 2) {
                    const std::string a = common::TrimSpace(pieces[0]);
                    const std::string b = common::TrimSpace(pieces[1]);
                    int64_t start = IntOr(a, 0);
                    int64_t end = b.empty() ? FileSize - 1 : IntOr(b, 0);
                    // An end past the file is clipped. For a file of 1000 bytes, "200-4999"
                    // becomes 200 to 999, which is 800 bytes.
                    if (end >= FileSize) end = FileSize - 1;
                    if (start < 0 || start >= FileSize || end < start) {
                        // Nothing of the file lies in the range: say so instead of sending
                        // a negative or out-of-file span.
                        h.Del("Content-Length");
                        h.Set("Content-Range", "bytes */" + std::to_string(FileSize));
                        // The handler is not run for a refused range; a file it holds is closed
                        // when the handler itself is destroyed.
                        w.WriteHeader(416);
                        return {};
                    }
                    // The handler reads these two to know where to start and how much to send, so
                    // they must be set before it runs.
                    Offset = start;
                    RemainBytes = end - start + 1;
                    h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                               std::to_string(FileSize));
                    h.Set("Content-Length", std::to_string(RemainBytes));
                    // Replaces the status passed in, since only a part of the file follows.
                    status = 206;
                }
            }
        }
    }
    w.WriteHeader(status);
    writer = &w;
    return handler(*this);
}

std::shared_ptr<DownloadResponse> CreateDownloadResponse(std::string filename, int64_t size,
                                                         DownloadResponse::Handler handler) {
    auto d = std::make_shared<DownloadResponse>();
    d->Filename = std::move(filename);
    d->FileSize = size;
    d->Offset = 0;
    d->RemainBytes = size;
    // Stays off unless the handler obeys Offset and RemainBytes; DownloadOpenFile turns it on for
    // its own handler.
    d->SupportPartial = false;
    d->handler = std::move(handler);
    return d;
}

std::shared_ptr<DownloadResponse> Download(std::string filename, std::string content) {
    // Taken before content is moved away on the next line.
    const auto size = static_cast<int64_t>(content.size());
    // Shared so that copying the handler, as std::function may do, does not copy the content.
    auto data = std::make_shared<std::string>(std::move(content));
    return CreateDownloadResponse(std::move(filename), size,
                                  [data](DownloadResponse& d) { return d.Write(*data); });
}

Result<std::shared_ptr<DownloadResponse>> DownloadFile(const std::string& path, std::string filename) {
    // O_NONBLOCK: a pipe in the file's place must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, open reports a link in the last part of the path as ELOOP.
        if (errno == ELOOP) return Err("open " + path + ": is a link");
        return Err::FromErrno("open " + path);
    }
    if (filename.empty()) filename = common::BaseName(path);
    // The descriptor is handed over here; DownloadOpenFile closes it on its error paths too.
    return DownloadOpenFile(fd, std::move(filename));
}

Result<std::shared_ptr<DownloadResponse>> DownloadOpenFile(int fd, std::string filename) {
    // Takes ownership first, so that each early return below closes fd.
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return Err::FromErrno("stat " + filename);
    // Asked of the open descriptor, not of the path, so the answer holds for the very file that is
    // read later. It also turns away a pipe that the non-blocking open let through.
    if (!S_ISREG(st.st_mode)) return Err("read " + filename + ": not a regular file");
    auto d = CreateDownloadResponse(std::move(filename), static_cast<int64_t>(st.st_size), nullptr);
    d->SupportPartial = true;
    d->handler = [file](DownloadResponse& self) -> Err {
        // Closes the file as soon as the handler ends, on every way out, though the reply may live
        // longer. A second run then finds fd at -1 and gives an error.
        struct Closer {
            OpenFile& f;
            ~Closer() { f.Close(); }
        } closer{*file};
        if (file->fd < 0) return Err("file already closed");
        if (::lseek(file->fd, self.Offset, SEEK_SET) < 0) return Err::FromErrno("seek");
        std::string buf(kChunk, '\0');
        for (;;) {
            size_t got = 0;
            // read may return less than asked, so the buffer is filled until it is full or the
            // file ends.
            while (got < kChunk) {
                ssize_t n = ::read(file->fd, buf.data() + got, kChunk - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return Err::FromErrno("read");
                }
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            if (got == 0) return {};
            // What is still owed before this chunk. With 1,500,000 bytes to send, the first chunk
            // leaves 451,424, and the second is cut to that even if the file has grown, keeping to
            // the announced Content-Length.
            const int64_t due = self.RemainBytes;
            self.RemainBytes -= static_cast<int64_t>(got);
            if (self.RemainBytes <= 0) {
                if (due > 0) return self.Write(std::string_view(buf.data(), static_cast<size_t>(due)));
                return {};
            }
            if (auto e = self.Write(std::string_view(buf.data(), got))) return e;
            // A chunk that did not fill means the end of the file was reached.
            if (got < kChunk) return {};
        }
    };
    return d;
}

// ---- writers ----

struct AsyncReply::State {
    mutable std::mutex mu;
    std::condition_variable cv;
    // Kept apart from reply, because a null reply also counts as resolved.
    bool done = false;
    ResponsePtr reply;
    // Room for one callback: a later OnReady before the reply arrives replaces the earlier one.
    std::function<void(ResponsePtr)> waiter;
};

AsyncReply::AsyncReply() : state_(std::make_shared<State>()) {}

// The first reply wins; later calls change nothing and give false.
bool AsyncReply::Resolve(ResponsePtr reply) {
    std::function<void(ResponsePtr)> waiter;
    {
        std::lock_guard lk(state_->mu);
        if (state_->done) return false;
        state_->done = true;
        // Copied, not moved: Wait and a late OnReady read it from the state, and the waiter below
        // gets its own pointer.
        state_->reply = reply;
        waiter = std::move(state_->waiter);
    }
    state_->cv.notify_all();
    // Called after the lock is released, so the callback may use this object again without a
    // deadlock.
    if (waiter) waiter(std::move(reply));
    return true;
}

bool AsyncReply::Resolved() const {
    std::lock_guard lk(state_->mu);
    return state_->done;
}

// The callback runs on the resolving thread, or at once on the caller's thread when the reply is
// already there.
void AsyncReply::OnReady(std::function<void(ResponsePtr)> fn) {
    ResponsePtr reply;
    {
        std::lock_guard lk(state_->mu);
        if (!state_->done) {
            state_->waiter = std::move(fn);
            return;
        }
        reply = state_->reply;
    }
    fn(std::move(reply));
}

ResponsePtr AsyncReply::Wait() {
    std::unique_lock lk(state_->mu);
    // The condition covers both spurious wake-ups and a reply that came before the wait. There is
    // no time limit.
    state_->cv.wait(lk, [&] { return state_->done; });
    return state_->reply;
}

// Blocks until the reply is there. The status passed in is ignored, as the right one is known only
// from the resolved reply.
Err AsyncResponse::WriteResponse(ResponseWriter& w, int) {
    ResponsePtr reply = reply_->Wait();
    if (!reply) return Err("API模块没有正确响应");
    return reply->WriteResponse(w, ReplyStatus(*reply));
}

std::shared_ptr<AsyncResponse> NewAsyncResponse() { return std::make_shared<AsyncResponse>(); }

int ReplyStatus(const Response& reply) {
    if (const auto* j = dynamic_cast<const JsonResponse*>(&reply)) return j->StatusCode();
    // Only JSON replies carry a status of their own here; the others count as 200.
    return 200;
}

LoggingResponseWriter::LoggingResponseWriter(ResponseWriter& w, Request& r)
    : RequestTime(clock::UnixMilli()), writer_(w), request_(r) {}

void LoggingResponseWriter::WriteHeader(int status) {
    // Recorded before passing on, so it is known even if the wrapped writer fails.
    StatusCode = status;
    writer_.WriteHeader(status);
}

Err LoggingResponseWriter::Write(std::string_view bytes) {
    // Counts the bytes handed over, including those of a write that then fails.
    ResponseSize += static_cast<int64_t>(bytes.size());
    return writer_.Write(bytes);
}

Err LoggingResponseWriter::WriteStatic(std::string_view bytes) {
    ResponseSize += static_cast<int64_t>(bytes.size());
    return writer_.WriteStatic(bytes);
}

std::unique_ptr<LoggingResponseWriter> NewLoggingResponseWriter(ResponseWriter& w, Request& r) {
    return std::make_unique<LoggingResponseWriter>(w, r);
}

// zlib's inner state points back to its z_stream, so the stream must keep one address; holding
// State by pointer ensures that.
struct GzipResponseWriter::State {
    z_stream z{};
    bool ok = false;
    bool closed = false;
    std::string out;
};

GzipResponseWriter::GzipResponseWriter(ResponseWriter& w) : writer_(w), state_(std::make_unique<State>()) {
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own format.
    state_->ok = deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    state_->out.resize(32 * 1024);
}

GzipResponseWriter::~GzipResponseWriter() {
    // Finishes the stream if nobody did, but the error is lost; call Close to learn of it.
    if (!state_->closed) (void)Close();
    if (state_->ok) deflateEnd(&state_->z);
}

void GzipResponseWriter::WriteHeader(int status) {
    // The length given was that of the uncompressed bytes, and the compressed length is not known
    // yet.
    writer_.Header().Del("Content-Length");
    writer_.WriteHeader(status);
}

namespace {
// Runs deflate until it has nothing more to give, passing each filled buffer on. With a 32 KiB
// buffer, 70 KiB of output goes out as 32,768, 32,768 and 6,144 bytes.
Err Pump(z_stream& z, std::string& out, ResponseWriter& w, int flush) {
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        int rc = deflate(&z, flush);
        // Z_BUF_ERROR is not a failure: it only says no progress was possible, as happens after
        // the last output filled the buffer exactly.
        if (rc == Z_STREAM_ERROR) return Err("gzip: compression failed");
        size_t have = out.size() - z.avail_out;
        if (have > 0)
            if (auto e = w.Write(std::string_view(out.data(), have))) return e;
        if (flush == Z_FINISH) {
            // When finishing, only Z_STREAM_END says that the trailer is out; room left in the
            // buffer is not enough.
            if (rc == Z_STREAM_END) return {};
        } else if (z.avail_out != 0) {
            // Room left in the buffer means deflate has taken all the input.
            return {};
        }
    }
}
}  // namespace

Err GzipResponseWriter::Write(std::string_view bytes) {
    auto& s = *state_;
    if (!s.ok || s.closed) return Err("gzip: writer closed");
    while (!bytes.empty()) {
        // avail_in is a uInt, usually 32 bits, so larger input is fed in parts of at most 1 GiB.
        const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
        s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        s.z.avail_in = static_cast<uInt>(n);
        auto e = Pump(s.z, s.out, writer_, Z_NO_FLUSH);
        // After an error, unread input could remain; cleared so that the stream no longer counts
        // on the caller's bytes.
        s.z.avail_in = 0;
        if (e) return e;
        bytes.remove_prefix(n);
    }
    return {};
}

Err GzipResponseWriter::Close() {
    auto& s = *state_;
    if (s.closed) return {};
    // Set before the work, so that a failed Close is not tried again by the destructor.
    s.closed = true;
    if (!s.ok) return Err("gzip: compressor not ready");
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    // Writes what deflate still holds back and the gzip trailer; without it the stream would be
    // incomplete.
    return Pump(s.z, s.out, writer_, Z_FINISH);
}

Err DrainRequestBody(LoggingResponseWriter& w, Request& r) {
    // The body is already in memory as a string, so nothing is read; only its size is recorded.
    w.RequestSize = static_cast<int64_t>(r.body.size());
    return {};
}

}  // namespace pl::core
