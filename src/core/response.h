#pragma once
// Replies of API actions (JSON, fixed HTML page, file download) and the two writer wrappers of
// the request pipeline (recording and gzip).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/http_types.h"

namespace pl {
template <class T>
Json ToJson(const T& v);
}

namespace pl::core {

// Every reply writes itself with a status.
class Response {
public:
    virtual ~Response() = default;
    virtual Err WriteResponse(ResponseWriter& w, int status) = 0;
};
using ResponsePtr = std::shared_ptr<Response>;

// Writes a result as JSON text (the reply's form: compact, "<", ">", "&" escaped) into `out`,
// calling `spill` now and then (after each row, say): spill hands what `out` holds to the
// connection once it has grown past a piece, so no text of the whole reply is ever held.
using ResTextWriter = std::function<Err(std::string& out, const std::function<Err()>& spill)>;

// {"code": 0 or -1, "res": result or message, "nonce": unix seconds} and a line feed.
class JsonResponse : public Response, public std::enable_shared_from_this<JsonResponse> {
public:
    JsonResponse(int64_t code, Json res, int64_t nonce, int status);
    // A result written as text when the reply is sent (a large list); Res() reads it back.
    JsonResponse(int64_t code, ResTextWriter res, int64_t nonce, int status);
    ~JsonResponse() override;

    int64_t Code = 0;
    int64_t Nonce = 0;
    Json& Res();
    const Json& Res() const;

    std::shared_ptr<JsonResponse> SetCode(int64_t code);
    // A refusal's full text for the panel, given in place of "res" to a request that asks for it
    // (WantsFullRefusal): the words Fail replaced by "Fail", or the line of a list it names.
    std::shared_ptr<JsonResponse> SetFullRefusal(std::string text);
    const std::optional<std::string>& FullRefusal() const { return full_refusal_; }
    // The status to use: 200 when none was given.
    int StatusCode() const { return status_ == 0 ? 200 : status_; }
    // The object {"code","res","nonce"} in that order.
    Json ToJson() const;
    // The body as sent (escaped "<", ">", "&", final line feed).
    Result<std::string> Body() const;

    Err WriteResponse(ResponseWriter& w, int status) override;

private:
    // The written result as a value (once, for callers that read it).
    void materialize() const;

    mutable std::unique_ptr<Json> res_;
    mutable ResTextWriter res_text_;
    int status_ = 0;
    std::optional<std::string> full_refusal_;
};
using JsonResponsePtr = std::shared_ptr<JsonResponse>;

// An error becomes its message; a JsonResponse is given back as it is; any other value is
// copied with its byte strings turned into text.
JsonResponsePtr CreateJsonResponse(int64_t code, const Json& value, int status);
JsonResponsePtr CreateJsonResponse(int64_t code, Json&& value, int status);
JsonResponsePtr CreateJsonResponse(int64_t code, const Err& error, int status);
JsonResponsePtr CreateJsonResponse(int64_t code, const JsonResponsePtr& value, int status);

// Code 0, status 200. With panel language "EN" a text holding a double-byte character
// becomes "Success".
JsonResponsePtr Success(const Json& value);
JsonResponsePtr Success(Json&& value);
// A result written as text when the reply is sent (see ResTextWriter).
JsonResponsePtr SuccessWritten(ResTextWriter res);
JsonResponsePtr Success(const char* text);
JsonResponsePtr Success(std::string_view text);
JsonResponsePtr Success(const std::string& text);
JsonResponsePtr Success(const Err& error);
JsonResponsePtr Success(const JsonResponsePtr& reply);
JsonResponsePtr Success();  // res null
template <class T>
JsonResponsePtr Success(const T& value) {
    return Success(pl::ToJson(value));
}

// Code -1, status 400. With panel language "EN" a text or error message holding a double-byte
// character becomes "Fail"; the text itself is kept as the reply's full refusal.
JsonResponsePtr Fail(const Json& value);
JsonResponsePtr Fail(const char* text);
JsonResponsePtr Fail(std::string_view text);
JsonResponsePtr Fail(const std::string& text);
JsonResponsePtr Fail(const Err& error);
JsonResponsePtr Fail(const JsonResponsePtr& reply);
template <class T>
JsonResponsePtr Fail(const T& value) {
    return Fail(pl::ToJson(value));
}

// The panel's request header asking for a refusal's full text (value "full"): the panel shows
// every refusal in its own language, so it needs the words behind "Fail". Every other caller's
// reply stays as it was.
inline constexpr std::string_view kFullRefusalHeader = "X-Refusal-Text";
bool WantsFullRefusal(const Request& r);
// The reply as the request gets it: a refusal's full text when the request asks for it.
void ForRequest(const Request& r, Response& reply);

// A fixed page, "text/html; charset=utf-8".
class HtmlResponse : public Response {
public:
    explicit HtmlResponse(std::string page) : page(std::move(page)) {}
    std::string page;
    Err WriteResponse(ResponseWriter& w, int status) override;
};
Err Html(ResponseWriter& w, std::string_view page, int status);

// A file download; byte ranges when SupportPartial is set and the writer is the pipeline's
// recording writer.
class DownloadResponse : public Response {
public:
    using Handler = std::function<Err(DownloadResponse&)>;

    std::string Filename;
    int64_t FileSize = 0;
    int64_t Offset = 0;       // first byte to send
    int64_t RemainBytes = 0;  // bytes still due
    bool SupportPartial = false;
    Handler handler;
    ResponseWriter* writer = nullptr;  // set just before the handler runs

    // For handlers: writes into the reply.
    Err Write(std::string_view bytes);
    Err WriteResponse(ResponseWriter& w, int status) override;
};
using DownloadResponsePtr = std::shared_ptr<DownloadResponse>;

std::shared_ptr<DownloadResponse> CreateDownloadResponse(std::string filename, int64_t size,
                                                         DownloadResponse::Handler handler);
// Bytes held in memory, sent whole (no ranges).
std::shared_ptr<DownloadResponse> Download(std::string filename, std::string content);
// A file on disk, streamed in 1 MiB chunks, with byte ranges. An empty name takes the path's
// last element. Only a regular file is sent, and a link as the last element is not followed.
Result<std::shared_ptr<DownloadResponse>> DownloadFile(const std::string& path, std::string filename = {});
// The same for a file already open (common::OpenRegularBeneath); the download owns the descriptor
// from here on, also on an error.
Result<std::shared_ptr<DownloadResponse>> DownloadOpenFile(int fd, std::string filename);

// A reply given later, so that a request waiting for an event (a long poll) holds no thread:
// the handler returns NewAsyncResponse() at once and hands its Reply() to whatever will answer;
// that calls Resolve from any thread, and the server then writes the answer, logs the request
// and reads the connection's next request. The answer's own status counts as if the handler
// had returned it. A caller that writes the response itself (an in-process call) waits for it.
class AsyncReply {
public:
    AsyncReply();
    // The first answer counts; false when one was given already. A null answer is a failure
    // (the request ends with status 500).
    bool Resolve(ResponsePtr reply);
    bool Resolved() const;
    // Runs fn with the answer once it is there: at once when it is, else on the thread that
    // resolves. One waiter only.
    void OnReady(std::function<void(ResponsePtr)> fn);
    // Waits for the answer.
    ResponsePtr Wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

class AsyncResponse : public Response {
public:
    AsyncReply& Reply() { return *reply_; }
    std::shared_ptr<AsyncReply> SharedReply() const { return reply_; }
    // Waits for the answer and writes it with its own status (200 for other replies).
    Err WriteResponse(ResponseWriter& w, int status) override;

private:
    std::shared_ptr<AsyncReply> reply_ = std::make_shared<AsyncReply>();
};

std::shared_ptr<AsyncResponse> NewAsyncResponse();
// The status the dispatcher writes a reply with: a JSON reply's own, else 200.
int ReplyStatus(const Response& reply);

// The pipeline's writer: records status, sizes and start time for the request log.
class LoggingResponseWriter : public ResponseWriter {
public:
    LoggingResponseWriter(ResponseWriter& w, Request& r);

    Headers& Header() override { return writer_.Header(); }
    void WriteHeader(int status) override;
    Err Write(std::string_view bytes) override;
    Err WriteStatic(std::string_view bytes) override;

    Request& request() { return request_; }
    ResponseWriter& wrapped() { return writer_; }

    int StatusCode = 200;
    int64_t RequestTime = 0;   // unix milliseconds at the start
    int64_t RequestSize = 0;   // bytes of the request body
    int64_t ResponseSize = 0;  // bytes of the reply body written, as sent

private:
    ResponseWriter& writer_;
    Request& request_;
};

std::unique_ptr<LoggingResponseWriter> NewLoggingResponseWriter(ResponseWriter& w, Request& r);

// Compresses what is written into the wrapped writer (gzip, default level). Close writes the
// trailer; the destructor closes when the owner did not.
class GzipResponseWriter : public ResponseWriter {
public:
    explicit GzipResponseWriter(ResponseWriter& w);
    ~GzipResponseWriter() override;
    GzipResponseWriter(const GzipResponseWriter&) = delete;
    GzipResponseWriter& operator=(const GzipResponseWriter&) = delete;

    Headers& Header() override { return writer_.Header(); }
    void WriteHeader(int status) override;
    Err Write(std::string_view bytes) override;
    Err Close();

private:
    struct State;
    ResponseWriter& writer_;
    std::unique_ptr<State> state_;
};

// Records the request body on the recording writer. The server has read the body whole
// (within its size cap) before the pipeline runs, so handlers read it from Request::body.
Err DrainRequestBody(LoggingResponseWriter& w, Request& r);

}  // namespace pl::core
