// The request pipeline, the dispatcher and the front-end files. The network side lives in
// server_http.cpp.
#include <sys/stat.h>

#include <any>
#include <cstdio>
#include <ctime>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/folder_watch.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/embed.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/response.h"
#include "core/server.h"
#include "core/server_internal.h"
#include "core/session.h"

namespace pl::core {

// Runs one request as a resumable chain of phases: path check, guards, dispatch, after-steps.
// Continue drives the chain on an Exchange that keeps phase and guard index, so it can stop on the
// network thread and go on in a worker. dispatch either calls a registry module and writes its
// reply, or serves a front-end file from disk or from the embedded set. An answer that comes later
// re-enters through writeReply and finish. Exceptions caught on these paths end in fail, and both
// finish and fail mark the exchange done and call its done callback.
const std::string_view kNotFoundPage =
    "<html>\n"
    "<head><title>404 Not Found</title></head>\n"
    "<body>\n"
    "<center><h1>404 Not Found</h1></center>\n"
    "<hr><center>nginx</center>\n"
    "</body>\n"
    "</html>";

namespace {

// Requests on this path skip the guards and the request log (the cluster endpoint).
constexpr std::string_view kSkipPath = "/api/cluster/main";

// HasFrontEndSuffix compares these byte for byte, so "/static/A.PNG" does not match ".png" and
// counts as a page path.
constexpr std::string_view kFrontEndSuffixes[] = {".html", ".js",  ".css",  ".png", ".jpg", ".gif", ".ico",
                                                  ".svg",  ".woff", ".woff2", ".ttf", ".otf", ".eot", ".map"};

bool HasFrontEndSuffix(std::string_view path) {
    for (auto s : kFrontEndSuffixes)
        if (path.size() >= s.size() && path.substr(path.size() - s.size()) == s) return true;
    return false;
}

std::string IndexPage() { return common::AbsPath("./static/index.html"); }
constexpr const char* kFavicon = "/favicon.ico";
std::string LoginPage() { return common::AbsPath("./static/login.html"); }

// Every request's log line starts with it: the local-time conversion is done once a second
// per thread.
std::string LocalTimeText(int64_t unix_ms) {
    // Milliseconds are cut to whole seconds, which is also the cache key: 1700000000123 and
    // 1700000000999 share one formatted text.
    const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
    thread_local std::time_t last = -1;
    thread_local char text[32];
    if (t != last) {
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        last = t;
    }
    return text;
}

// Up to n pieces of s split at sep; the last piece keeps the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
    std::vector<std::string_view> out;
    // Stops one piece short of n so that the unsplit rest fills the last place: "a/b/c" with n = 2
    // gives "a" and "b/c". Empty pieces are kept, and the views point into the caller's text.
    while (out.size() + 1 < n) {
        size_t p = s.find(sep);
        if (p == std::string_view::npos) break;
        out.push_back(s.substr(0, p));
        s = s.substr(p + 1);
    }
    out.push_back(s);
    return out;
}

void LogWriteError(const Request& r, const Err& e) {
    if (e) logging::Info("响应失败：", r.path, e);
}

void ServeEmbedded(ResponseWriter& w, const Request& r, const embed::File& f, std::string_view name) {
    internal::ContentSource src;
    src.data = f.data;
    internal::ServeContent(w, r, name, f.mtime, src);
}

// A front-end file: a gzip twin on disk, the file on disk, the embedded page, the embedded
// gzip twin, the embedded file, in that order.
// Files on disk under ./static take precedence over the embedded ones; an installation without
// that folder pays one look at it instead of two failed opens per request.
// The answer is kept while the home folder's watch sees no change of its entries; a link
// there is looked at each time (its target may come and go unseen).
bool StaticDirOnDisk() {
    // The folder's names are built once per home.
    thread_local struct {
        const std::string* run_dir = nullptr;
        std::string dir, parent;
    } names;
    // The home is recognised by the address of its string, not by its text; the two names are
    // rebuilt when that address differs from the one last seen on this thread.
    if (const std::string* run_dir = &common::RunDirRef(); names.run_dir != run_dir) {
        names.dir = common::AbsPath("./static");
        names.parent = common::DirName(names.dir);
        names.run_dir = run_dir;
    }
    const std::string& dir = names.dir;
    // The count is read before the folder is looked at. A change that comes between the two then
    // leaves an older count in the memo, and the next call looks again instead of trusting a stale
    // answer.
    const auto seen = common::FolderChangeCount(names.parent);
    if (!seen) return common::IsDir(dir);
    thread_local struct {
        std::string dir;
        uint64_t seen = 0;
        bool on_disk = false;
    } memo;
    // A fresh memo has an empty dir, so it cannot match before the first look has filled it.
    if (memo.seen == *seen && memo.dir == dir) return memo.on_disk;
    struct stat st {};
    const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const bool on_disk = common::IsDir(dir);
    // A link is left out of the memo because the parent's change count says nothing about the
    // link's target.
    if (!link) memo = {dir, *seen, on_disk};
    return on_disk;
}

// Each source is tried in turn and the first that answers ends the call; when none does, the reply
// is a plain 404. The file argument is an absolute disk path, while embedded names are relative,
// such as "static/index.html".
void ServeFrontEnd(ResponseWriter& w, const Request& r, const std::string& file, bool gzip_ok) {
    const std::string index = IndexPage(), login = LoginPage();
    const bool page = file == index || file == login;
    // Hashed assets never change under their name; the icon at its fixed address may.
    const bool icon = r.path == kFavicon;
    // The two pages get no long-lived caching here, since they keep their address when their
    // content changes.
    if (!page) w.Header().Set("Cache-Control", icon ? "public,max-age=86400" : "public,max-age=31536000,immutable");
    const bool disk = StaticDirOnDisk();
    if (disk && gzip_ok && common::IsRegularFile(file + ".gz")) {
        // Set before serving because headers must be in place when the body starts.
        w.Header().Set("Content-Encoding", "gzip");
        if (internal::ServeDiskFile(w, r, file + ".gz", file)) return;
        // The twin was not served, so the label has to go; otherwise the uncompressed file sent
        // next would be announced as gzip and the browser could not read it.
        w.Header().Del("Content-Encoding");
    }
    if (disk && internal::ServeDiskFile(w, r, file, file)) return;
    if (page) {
        const char* name = file == index ? "static/index.html" : "static/login.html";
        if (auto f = embed::Find(name)) {
            ServeEmbedded(w, r, *f, name);
            return;
        }
    }
    // Embedded names have no leading slash: "/static/js/a.js" becomes "static/js/a.js", and the
    // icon asked for at the root is found as "static/favicon.ico".
    const std::string name = icon ? std::string("static") + kFavicon : r.path.size() > 1 ? r.path.substr(1) : std::string();
    if (gzip_ok) {
        if (auto f = embed::Find(name + ".gz")) {
            w.Header().Set("Content-Encoding", "gzip");
            ServeEmbedded(w, r, *f, name);
            return;
        }
    }
    if (auto f = embed::Find(name)) {
        ServeEmbedded(w, r, *f, name);
        return;
    }
    internal::TextError(w, 404, "404 page not found");
}

}  // namespace

// Maps a GET path to an absolute file path; the flag is false when there is none. A path without a
// front-end suffix, such as "/home", yields the index page, so client-side routes load the panel.
// "/x.js" has a suffix but lies outside "/static/" and is not found.
std::pair<std::string, bool> ParseStaticResourcePath(const Request& r) {
    if (r.method != "GET") return {"", false};
    // A copy is rewritten and r.path stays as asked; ServeFrontEnd relies on that to recognise the
    // icon's root address.
    std::string path = r.path;
    const std::string admin = AdminPath();
    // An admin path that is empty or "/" is not treated as a login address. A session that is
    // logged in leaves the path alone, and it then falls through to the index page unless it ends
    // in a front-end suffix.
    if (!admin.empty() && admin != "/" && admin == path) {
        auto s = GetSession(r);
        if (!s.ok() || !s->IsLogin) path = "/static/login.html";
    }
    if (!HasFrontEndSuffix(path)) path = "/static/index.html";
    // Browsers ask for the icon at the root of every site.
    if (path == kFavicon) path = std::string("/static") + kFavicon;
    if (path.rfind("/static/", 0) == 0 && HasFrontEndSuffix(path)) return {common::AbsPath("." + path), true};
    return {"", false};
}

void ServerErrorLog(std::string_view message) {
    const std::string text = common::TrimSpace(message);
    // Messages ending in one of these are dropped; the text is trimmed first so that a final line
    // feed does not hide the ending.
    for (std::string_view end : {"remote error: tls: unknown certificate",
                                 "first record does not look like a TLS handshake", "EOF"}) {
        if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) return;
    }
    const std::time_t t = static_cast<std::time_t>(clock::Unix());
    std::tm tm{};
    localtime_r(&t, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = prefix + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Server::Before(Step step, StepKind kind) { before_.push_back({std::move(step), kind}); }
void Server::AfterRequest(Step step) { after_.push_back(std::move(step)); }

namespace internal {

// The prefix is matched without regard to ASCII case, unlike ApiCall: "/API/a/b" is true here, so
// a blocking guard moves to a worker, yet dispatch does not treat it as a module call.
bool IsApiPath(std::string_view path) {
    if (path.size() <= 4) return false;
    static constexpr std::string_view kApi = "/api/";
    for (size_t i = 0; i < kApi.size(); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kApi[i]) return false;
    }
    return true;
}

}  // namespace internal

namespace {

// The module and action of an API call: "/api/<module>/<action>" exactly.
bool ApiCall(const std::string& path, std::string_view& module, std::string_view& action) {
    if (path.size() <= 4 || path.compare(0, 5, "/api/") != 0) return false;
    // Five pieces are allowed so that a surplus one shows up: "/api/a/b" splits into "", "api",
    // "a", "b" and passes, while "/api/a/b/c" gives five and is refused. The module and action are
    // views into path, which must outlive them.
    auto pieces = SplitN(path, '/', 5);
    if (pieces.size() != 4) return false;
    module = pieces[2];
    action = pieces[3];
    return true;
}

// Answers a target that is not a clean path (400, or a redirect to the clean form); false when
// the path is clean.
bool AnswerUncleanPath(ResponseWriter& w, const Request& r) {
    if (r.path.empty() || r.path.front() != '/') {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.Header().Set("Connection", "close");
        w.WriteHeader(400);
        (void)w.Write("400 Bad Request");
        return true;
    }
    const std::string clean = internal::CleanRoutePath(r.path);
    if (clean == r.path) return false;
    std::string location = internal::EscapePath(clean);
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    // The query goes back as it came; only its line breaks could harm a header.
    for (auto& c : location)
        if (c == '\r' || c == '\n') c = ' ';
    w.Header().Set("Location", location);
    // GET and HEAD get a small page with the link; other methods get the bare 301 with its
    // Location.
    if (r.method == "GET" || r.method == "HEAD") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        std::string href;
        // The location holds text from the request, so characters with a meaning in HTML are
        // escaped before it enters the attribute. Going character by character keeps an "&"
        // produced here from being escaped twice.
        for (char c : location) {
            switch (c) {
                case '&': href += "&amp;"; break;
                case '<': href += "&lt;"; break;
                case '>': href += "&gt;"; break;
                case '"': href += "&#34;"; break;
                case '\'': href += "&#39;"; break;
                default: href += c;
            }
        }
        (void)w.Write("<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
        w.WriteHeader(301);
    }
    return true;
}

}  // namespace

void Server::Handle(ResponseWriter& w, Request& r) {
    if (AnswerUncleanPath(w, r)) return;
    ServeHTTP(w, r);
}

// Leaves hop and on_loop as the Exchange defaults them and goes straight to Continue; the exchange
// points at w and r rather than copying them, so both must live until it is done.
void Server::ServeHTTP(ResponseWriter& w, Request& r) {
    auto ex = std::make_shared<Exchange>();
    ex->r = &r;
    ex->out = &w;
    Continue(ex);
}

// May run more than once for one exchange: phase and step tell where to resume, so a phase already
// passed is not repeated. The caller's return does not mean the reply is written, as the work may
// have moved to a worker or be waiting for an answer.
void Server::Continue(const std::shared_ptr<Exchange>& ex) {
    Request& r = *ex->r;
    const common::FolderLookScope one_look;
    // The rest of the pipeline goes to a worker; the network thread is free again.
    auto hand_over = [this, &ex] {
        // Cleared before the hop; the resumed call would otherwise meet the same condition and
        // hand over again. The queued function holds its own copy of ex, which keeps the exchange
        // alive.
        ex->on_loop = false;
        ex->hop([this, ex] { Continue(ex); });
    };
    try {
        if (ex->phase == Exchange::Phase::kStart) {
            if (ex->check_path && AnswerUncleanPath(*ex->out, r)) {
                ex->phase = Exchange::Phase::kDone;
                // A path answered here ends the exchange without guards, after-steps or a request
                // log line.
                if (ex->done) ex->done();
                return;
            }
            ex->lw.emplace(*ex->out, r);
            if (auto e = DrainRequestBody(*ex->lw, r)) logging::Info("拷贝请求内容失败：", e);
            ex->skip = r.path == kSkipPath;
            ex->phase = Exchange::Phase::kGuards;
        }
        if (ex->phase == Exchange::Phase::kGuards) {
            while (!ex->skip && ex->step < before_.size()) {
                const GuardStep& g = before_[ex->step];
                // Tested before step is advanced, so the worker resumes at this very guard. Other
                // paths run their blocking guards where they are.
                if (g.kind == StepKind::kMayBlock && ex->on_loop && internal::IsApiPath(r.path)) return hand_over();
                ++ex->step;
                if (!g.fn(*ex->lw, r)) {
                    // A guard that returns false ends the guards and skips dispatch, but finish
                    // still runs, so the refused request is logged.
                    ex->go = false;
                    break;
                }
            }
            ex->phase = Exchange::Phase::kDispatch;
        }
        if (ex->phase == Exchange::Phase::kDispatch) {
            std::string_view module, action;
            // Module calls leave the network thread even when no guard was marked as blocking;
            // front-end files are served where the request already is.
            if (ex->go && ex->on_loop && ApiCall(r.path, module, action)) return hand_over();
            ex->phase = Exchange::Phase::kAfter;
            // False means that the pending answer now owns the rest of the exchange, including
            // finish, so nothing here may touch it again.
            if (ex->go && !dispatch(ex)) return;  // the reply comes later
        }
        finish(*ex);
    } catch (...) {
        fail(*ex);
    }
}

void Server::finish(Exchange& ex) {
    // The request log line comes first, then the after-steps in the order they were added, until
    // one returns false. The skip path passes over both.
    if (!ex.skip && afterRequest(*ex.lw, *ex.r)) {
        for (const auto& step : after_)
            if (!step(*ex.lw, *ex.r)) break;
    }
    ex.phase = Exchange::Phase::kDone;
    if (ex.done) ex.done();
}

// A failure (panic) in a step: logged, status 500 unless the reply has begun; no request log.
void Server::fail(Exchange& ex) {
    const std::string trace = CurrentPanicTrace();
    logging::Error(trace);
    // Writes to ex.out rather than the recording writer, which may not exist yet if the failure
    // came early in kStart. When the platform writer cannot be reset, the reply is left as it is;
    // the trace goes to the client only in debug mode.
    auto* pw = dynamic_cast<internal::PlatformWriter*>(ex.out);
    if (!pw || pw->ResetForError()) internal::TextError(*ex.out, 500, IsDebug() ? trace : std::string("Internal Server Error"));
    ex.phase = Exchange::Phase::kDone;
    if (ex.done) ex.done();
}

// Needs ex.lw to be set, as the reply goes through the recording writer and its status and sizes
// reach the request log.
void Server::writeReply(Exchange& ex, const ResponsePtr& reply) {
    ResponseWriter& w = *ex.lw;
    const Request& r = *ex.r;
    const bool gzip_ok = r.headers.Get("Accept-Encoding").find("gzip") != std::string::npos;
    // Done before the body is written, because it can change the text that the reply sends.
    ForRequest(r, *reply);
    const int status = ReplyStatus(*reply);
    // Downloads bypass gzip: their byte ranges count bytes of the file itself and need the
    // recording writer as the direct target.
    const bool download = dynamic_cast<DownloadResponse*>(reply.get()) != nullptr;
    Err err;
    if (gzip_ok && !download) {
        w.Header().Set("Content-Encoding", "gzip");
        GzipResponseWriter gz(w);
        err = reply->WriteResponse(gz, status);
        // Closed by hand so that the trailer's error can be seen, and so the trailer is written
        // before finish logs the size. An earlier write error is kept over this one.
        if (auto e = gz.Close(); e && !err) err = e;
    } else {
        err = reply->WriteResponse(w, status);
    }
    LogWriteError(r, err);
}

// Returns true when the reply has been handled and the caller should run finish, false when an
// asynchronous answer will do that itself.
bool Server::dispatch(const std::shared_ptr<Exchange>& ex) {
    ResponseWriter& w = *ex->lw;
    Request& r = *ex->r;
    std::string_view module, action;
    if (ApiCall(r.path, module, action)) {
        auto out = ModuleRegistry().Call(module, action, std::any(&r));
        if (!out.ok()) {
            // An error from the registry call becomes a plain refusal with status 400, written
            // without gzip.
            auto refusal = Fail(out.err());
            ForRequest(r, *refusal);
            LogWriteError(r, refusal->WriteResponse(w, 400));
            return true;
        }
        ResponsePtr reply;
        if (auto* p = std::any_cast<ResponsePtr>(&out.value())) reply = *p;
        // A value of another type leaves reply null, so it fails the same way as a null reply and
        // ends in status 500.
        if (!reply) ThrowPanic("API模块没有正确响应");
        if (auto* async = dynamic_cast<AsyncResponse*>(reply.get())) {
            // Without a hop there is no worker to continue on, so this thread blocks until the
            // answer is there.
            if (!ex->hop) {
                reply = async->Reply().Wait();
                if (!reply) ThrowPanic("API模块没有正确响应");
            } else {
                // No thread waits: the answer continues the pipeline on a worker.
                if (ex->waits_for) ex->waits_for(async->SharedReply());
                async->Reply().OnReady([this, ex](ResponsePtr answer) {
                    // Resolving can happen on any thread, so the writing is moved to a worker
                    // instead of burdening the resolver. The captured ex keeps the recording
                    // writer alive until then.
                    ex->hop([this, ex, answer] {
                        // This runs after Continue has returned, outside its try block, so
                        // failures have to be caught here to reach fail.
                        try {
                            if (!answer) ThrowPanic("API模块没有正确响应");
                            writeReply(*ex, answer);
                            finish(*ex);
                        } catch (...) {
                            fail(*ex);
                        }
                    });
                });
                return false;
            }
        }
        writeReply(*ex, reply);
        return true;
    }
    const bool gzip_ok = r.headers.Get("Accept-Encoding").find("gzip") != std::string::npos;
    auto [file, found] = ParseStaticResourcePath(r);
    if (!found) {
        LogWriteError(r, Html(w, kNotFoundPage, 404));
        return true;
    }
    ServeFrontEnd(w, r, file, gzip_ok);
    return true;
}

// Builds the log line as an array whose fields are told apart by position alone, so their order
// matters to a reader of the log. Returning true lets the after-steps run.
bool Server::afterRequest(ResponseWriter& w, Request& r) {
    auto* lw = dynamic_cast<LoggingResponseWriter*>(&w);
    if (!lw) return true;
    Json line = Json::array();
    line.push_back(LocalTimeText(lw->RequestTime));
    line.push_back(r.method);
    line.push_back(lw->StatusCode);
    line.push_back(r.path);
    line.push_back(GetClientIpFromRequest(r) + ":" + std::to_string(GetClientPortFromRequest(r)));
    // Elapsed milliseconds since the recording writer was made; for a reply given later this
    // includes the wait for its answer.
    line.push_back(clock::UnixMilli() - lw->RequestTime);
    line.push_back(lw->RequestSize);
    line.push_back(lw->ResponseSize);
    line.push_back(r.headers.Get("User-Agent"));
    logging::RequestDaily(line);
    return true;
}

}  // namespace pl::core
