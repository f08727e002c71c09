#pragma once
// A stand-in for the WAF engine's two control channels, for tests and `make run`:
//  - HTTP on 127.0.0.1 (a port the system picks): records every action with the token of its form
//    and answers the reads (get_global_status, get_site_status, the drop-IP list ...) with fixture
//    JSON; every other action answers {"status":true,"msg":"ok"};
//  - the IP-filter unix socket: records each command and answers "ok" (or nothing, when silent).
// Tests start it in process (EngineStandin); `make run` starts the program palisor_engine_standin.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pl::testing {
class StubHttpServer;
}

namespace pl::standins {

struct EngineAction {
    std::string channel;  // "http" or "socket"
    std::string action;   // http: the path ("/updateinfo"); socket: the command ("113!1.2.3.4")
    std::string target;   // http: path and query as sent
    std::string token;    // http: the form's token field, decoded
    std::string body;     // http: the raw body
};

struct EngineReply {
    int status = 200;
    std::string body;
};

class EngineStandin {
public:
    struct Options {
        std::string socket_path;   // the IP-filter socket to serve; empty: none
        std::string record_file;   // every action appended as one JSON line; empty: none
        std::string fixtures_dir;  // <dir>/<action>.json replaces the built-in reply of /<action>
        // The addresses the engine holds blocked (statseed's drop list, which the seeder of a
        // local run fills): listed, released one by one and all at once. Empty: "{}" always.
        std::string drop_list;
        bool socket_silent = false;  // accept socket commands but never answer
    };
    explicit EngineStandin(Options options);
    EngineStandin();
    ~EngineStandin();
    EngineStandin(const EngineStandin&) = delete;
    EngineStandin& operator=(const EngineStandin&) = delete;

    // "http://127.0.0.1:<port>": the value of PALISOR_ENGINE_URL.
    std::string Url() const;
    std::vector<EngineAction> Actions() const;
    // The recorded actions of one channel with the given action (path or command).
    std::vector<EngineAction> Actions(const std::string& channel, const std::string& action) const;
    // Replaces the reply of one path ("/get_global_status").
    void SetReply(const std::string& path, EngineReply reply);

private:
    EngineReply ReplyFor(const std::string& path) const;
    // The drop-list actions when a drop list is kept; none otherwise.
    std::optional<EngineReply> DropListReply(const std::string& path, const std::string& target) const;
    void Record(EngineAction a);
    void ServeSocket();

    Options opt_;
    mutable std::mutex mu_;
    std::vector<EngineAction> actions_;
    std::map<std::string, EngineReply> replies_;
    std::unique_ptr<testing::StubHttpServer> http_;
    int sock_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread sock_thread_;
};

// The actions a stand-in program recorded in its record file.
std::vector<EngineAction> ReadEngineRecord(const std::string& record_file);

}  // namespace pl::standins
