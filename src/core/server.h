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

class Connection;

// A pipeline step: true lets the request go on, false ends it (the step answered, or not).
using Step = std::function<bool(ResponseWriter&, Request&)>;

struct ServerOptions {
    int io_threads = 0;        // network threads; 0: one per core (at least 2)
    int max_workers = 4096;    // handlers running at once; more wait for a free worker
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
    void Before(Step step);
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

private:
    friend class Connection;
    struct Impl;
    bool dispatch(ResponseWriter& w, Request& r);
    bool afterRequest(ResponseWriter& w, Request& r);

    std::vector<Step> before_;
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
