#pragma once
// Both stand-ins for one test: the engine (in this process, PALISOR_ENGINE_URL pointed at it,
// the IP-filter socket served under the test's PALISOR_ROOT) and the container program
// (PALISOR_DOCKER pointed at tests/standins/docker, its record under the test's root).
//
//   pl::testing::TempHome home;
//   pl::standins::Standins s(home);
//   ... code under test ...
//   EXPECT_EQ(s.engine().Actions("http", "/updateinfo").size(), 1u);
//   EXPECT_EQ(s.DockerCalls(), (std::vector<std::string>{"exec palisor_nginx nginx -t", ...}));
#include <stdlib.h>

#include <cstdio>

#include <string>
#include <vector>

#include "core/common/fsutil.h"
#include "standins/engine_standin.h"
#include "support/temp_home.h"

namespace pl::standins {

inline std::string DockerStandinPath() { return std::string(PALISOR_SOURCE_DIR) + "/tests/standins/docker"; }
inline std::string EngineStandinProgram() { return std::string(PALISOR_BINARY_DIR) + "/palisor_engine_standin"; }

class Standins {
public:
    explicit Standins(const testing::TempHome& home, EngineStandin::Options options = {})
        : state_(home.Root("/.standins/docker")), engine_(WithSocket(home, std::move(options))) {
        setenv("PALISOR_ENGINE_URL", engine_.Url().c_str(), 1);
        setenv("PALISOR_DOCKER", DockerStandinPath().c_str(), 1);
        setenv("PALISOR_DOCKER_STATE", state_.c_str(), 1);
    }
    ~Standins() {
        unsetenv("PALISOR_ENGINE_URL");
        unsetenv("PALISOR_DOCKER");
        unsetenv("PALISOR_DOCKER_STATE");
    }
    Standins(const Standins&) = delete;
    Standins& operator=(const Standins&) = delete;

    EngineStandin& engine() { return engine_; }

    // The container commands received so far, one line each.
    std::vector<std::string> DockerCalls() const {
        std::vector<std::string> out;
        auto text = common::ReadFile(state_ + "/calls.log");
        if (!text.ok()) return out;
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            out.push_back(text->substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    // Makes a verb ("test", "reload", "reopen", "restart") print the text on standard error and end
    // with the status rc (0 when rc is negative).
    void DockerComplain(const std::string& verb, const std::string& text, int rc = -1) {
        (void)common::MkdirAll(state_, 0755);
        (void)common::WriteFileAtomic(state_ + "/" + verb + ".stderr", text, 0644);
        const std::string status = state_ + "/" + verb + ".rc";
        if (rc >= 0) (void)common::WriteFileAtomic(status, std::to_string(rc), 0644);
        else std::remove(status.c_str());
    }

    // Makes a verb print the text on standard error and then do what it does otherwise.
    void DockerWarn(const std::string& verb, const std::string& text) {
        (void)common::MkdirAll(state_, 0755);
        (void)common::WriteFileAtomic(state_ + "/" + verb + ".warn", text, 0644);
    }

private:
    static EngineStandin::Options WithSocket(const testing::TempHome& home, EngineStandin::Options o) {
        if (o.socket_path.empty()) o.socket_path = home.Root("/www/palisor/nginx/conf.d/ip_filter.sock");
        return o;
    }
    std::string state_;
    EngineStandin engine_;
};

}  // namespace pl::standins
