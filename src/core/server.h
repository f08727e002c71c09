#pragma once
// The console's HTTPS server: one listener serving the JSON API under "/api/" (dispatched by
// name through the module registry) and the single-page front end compiled into the program.
// Every request runs the same pipeline: recording writer, body record, the guard steps in
// order, the dispatcher, and the request-log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/http_types.h"

namespace pl::core {
class Response;
using ResponsePtr = std::shared_ptr<Response>;
}  // namespace pl::core

namespace pl::core {

class Connection;

// A pipeline step: true lets the request go on, false ends it (the step answered, or not).
using Step = std::function<bool(ResponseWriter&, Request&)>;

// Where a step may run. The network threads run every request's pipeline themselves up to the
// first step that may block (a database look-up) or the call of an API action; an API request
// goes on from there on a worker thread. Static files, the not-found page and the answers of
// the inline guards thus never wait for a worker.
enum class StepKind { kInline, kMayBlock };

struct ServerOptions {
    int io_threads = 0;        // network threads; 0: one per core the process may run on
    int max_workers = 0;       // workers for API requests; 0: by the cores the process may run on
    // More, made while workers are blocked in slow requests; -1: by the cores (see WorkerPool).
    int max_extra_workers = -1;
    std::chrono::seconds handshake_timeout{30};  // TLS handshake
    std::chrono::seconds header_timeout{30};     // a request's header, and each stretch of its body
    std::chrono::seconds idle_timeout{120};      // keep-alive wait for the next request
    std::chrono::seconds write_timeout{120};     // each piece of a reply
    long long max_body = -1;                     // bytes; < 0: settings::MaxRequestBody()
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "host:port", ":port" (all addresses) or "" (all addresses at GetServerPort()).
    std::string Addr;
    std::string CertificatePemFile;
    std::string PrivateKeyPemFile;
    ServerOptions Options;

    // Appends a guard step; call before Run.
    void Before(Step step, StepKind kind = StepKind::kInline);
    // Appends a step that runs after the request-log step.
    void AfterRequest(Step step);

    // Loads the certificate and key and binds the listener; Run does it when not done yet.
    Err Listen();
    // Serves until Shutdown (no error) or until the listener fails (its error). A failure of the
    // serving loop is logged and the loop starts again.
    Err Run();
    // Stops accepting, closes the connections, waits for running handlers, and makes Run return.
    void Shutdown();
    // The bound port (after Listen).
    int Port() const;

    // The pipeline of one request, as the listener runs it after the clean-path check.
    void ServeHTTP(ResponseWriter& w, Request& r);
    // Everything the listener does with a parsed request: clean-path redirect, then ServeHTTP.
    void Handle(ResponseWriter& w, Request& r);

    // One request on its way through the pipeline (the listener's asynchronous road).
    struct Exchange;
    // Runs the pipeline from where the exchange stands: on a network thread up to the first
    // point that needs a worker, where it hands the rest to `to_worker`.
    void Continue(const std::shared_ptr<Exchange>& ex);

private:
    friend class Connection;
    struct Impl;
    struct GuardStep {
        Step fn;
        StepKind kind;
    };
    // Calls the API action or serves the front end. False when the reply comes later (an
    // asynchronous reply, or an API call handed to a worker).
    bool dispatch(const std::shared_ptr<Exchange>& ex);
    void writeReply(Exchange& ex, const ResponsePtr& reply);
    void finish(Exchange& ex);
    void fail(Exchange& ex);
    bool afterRequest(ResponseWriter& w, Request& r);

    std::vector<GuardStep> before_;
    std::vector<Step> after_;
    std::unique_ptr<Impl> impl_;
};

// Loads a certificate (chain) file and its key file the way the server does and checks that
// they belong together.
Err CheckCertificateFiles(const std::string& cert_file, const std::string& key_file);

// The not-found page (138 bytes) of unknown paths and of the session guard.
extern const std::string_view kNotFoundPage;

// Which front-end file a request stands for: (AbsPath("./static/..."), true), or ("", false).
std::pair<std::string, bool> ParseStaticResourcePath(const Request& r);

// The server's own error messages: TLS handshake noise is dropped, the rest goes to stdout.
void ServerErrorLog(std::string_view message);

}  // namespace pl::core
