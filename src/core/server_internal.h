#pragma once
// Pieces shared by the server's translation units (pipeline, static files, listener).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.h"
#include "core/response.h"
#include "core/server.h"

namespace pl::core {

struct Server::Exchange {
    std::shared_ptr<Request> owned;  // the listener's request (null for ServeHTTP)
    Request* r = nullptr;
    ResponseWriter* out = nullptr;  // the platform's writer
    std::optional<LoggingResponseWriter> lw;
    enum class Phase { kStart, kGuards, kDispatch, kAfter, kDone } phase = Phase::kStart;
    size_t step = 0;
    bool check_path = false;  // answer an unclean path first (the listener's requests)
    bool skip = false;        // the cluster endpoint: no guards, no request log
    bool go = true;     // no guard ended the request
    // True while a network thread runs the pipeline; it then hands the rest to `hop`.
    bool on_loop = false;
    // Runs a function on a worker thread (the listener's); empty for ServeHTTP, which runs
    // everything on the caller's thread and waits for asynchronous replies.
    std::function<void(std::function<void()>)> hop;
    // Called once when the reply is complete.
    std::function<void()> done;
    // Told of an asynchronous reply the exchange waits for (the listener answers those still
    // waiting when it stops).
    std::function<void(const std::shared_ptr<AsyncReply>&)> waits_for;
};

}  // namespace pl::core

namespace pl::core::internal {

// The listener's own reply writer.
class PlatformWriter : public ResponseWriter {
public:
    // Forgets the status, headers and body not yet sent; false when the reply has already
    // begun on the wire (the connection is then closed after the request).
    virtual bool ResetForError() = 0;
};

// "/api/" in any letter case as the first five characters of a path longer than four: a
// request the guards treat as an API call.
bool IsApiPath(std::string_view path);

// Content served by the static file code: bytes in memory, or an open regular file.
struct ContentSource {
    std::string_view data;
    int fd = -1;
    int64_t size = 0;
};

// A standard static file answer: content type by name, Last-Modified, conditional requests,
// one byte range (several ranges: the whole content), HEAD without body.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t mtime,
                  const ContentSource& src);
// Serves a regular file on disk under the given name; false when it is not one.
bool ServeDiskFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view name);

// A plain-text error answer: status, "text/plain; charset=utf-8", nosniff, the text and a line feed.
void TextError(ResponseWriter& w, int status, std::string_view text);

// Content type of a body by its first bytes: an HTML page, binary (a NUL byte) or plain text.
std::string SniffContentType(std::string_view head);
// Content type by the name's extension; "" when unknown.
std::string ContentTypeByName(std::string_view name);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(int64_t unix_seconds);
// Unix seconds of an HTTP date; -1 when it is not one.
int64_t ParseHttpDate(std::string_view text);

// The clean form of a request path: "." and ".." resolved, "//" folded, a final "/" kept.
std::string CleanRoutePath(std::string_view path);
// Percent-escapes a path for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace pl::core::internal
