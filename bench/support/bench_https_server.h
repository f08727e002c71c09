#pragma once
// The console's HTTPS server on 127.0.0.1 for in-process benchmarks: a temporary home
// (PALISOR_HOME and PALISOR_ROOT) with a test certificate, the server run on a thread of its
// own, and the whole folder removed at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/common/error.h"
#include "core/server.h"
#include "support/test_cert.h"

namespace pl::bench {

// Set-up failures end the benchmark program with a message.
[[noreturn]] inline void SetupFailed(const std::string& what) {
    std::fprintf(stderr, "bench set-up: %s\n", what.c_str());
    std::exit(1);
}
inline void CheckSetup(const Err& e) {
    if (e) SetupFailed(e.Error());
}

class BenchHttpsServer {
public:
    // name: the lead of the temporary folder's name.
    explicit BenchHttpsServer(const std::string& name) {
        dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ + "/home");
        setenv("PALISOR_HOME", (dir_ + "/home").c_str(), 1);
        setenv("PALISOR_ROOT", (dir_ + "/root").c_str(), 1);
        cert_file_ = dir_ + "/cert.pem";
        key_file_ = dir_ + "/key.pem";
        if (!pl::testing::TestCert().WriteFiles(cert_file_, key_file_)) SetupFailed("cannot write the certificate");
    }
    ~BenchHttpsServer() {
        if (server_) {
            server_->Shutdown();
            runner_.join();
        }
        std::filesystem::remove_all(dir_);
    }
    BenchHttpsServer(const BenchHttpsServer&) = delete;
    BenchHttpsServer& operator=(const BenchHttpsServer&) = delete;

    // Listens on a free port and serves; configure adds guards before that.
    void Start(const std::function<void(core::Server&)>& configure = {}) {
        server_ = std::make_unique<core::Server>();
        server_->Addr = "127.0.0.1:0";
        server_->CertificatePemFile = cert_file_;
        server_->PrivateKeyPemFile = key_file_;
        if (configure) configure(*server_);
        if (auto e = server_->Listen()) SetupFailed("listen: " + e.Error());
        runner_ = std::thread([this] { (void)server_->Run(); });
        base_ = "https://127.0.0.1:" + std::to_string(server_->Port());
    }

    // "https://127.0.0.1:port" once started.
    const std::string& base() const { return base_; }

private:
    std::string dir_, cert_file_, key_file_, base_;
    std::unique_ptr<core::Server> server_;
    std::thread runner_;
};

}  // namespace pl::bench
