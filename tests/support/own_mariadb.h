#pragma once
// A MariaDB server of the test's own, started by scripts/test-services.sh in a temporary folder,
// for tests that restart the server or need server options the shared test server lacks
// (a small packet limit). Stopped and removed when the object goes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/mysql_env.h"

namespace pl::testing {

class OwnMariaDb {
public:
    // Options of the server ("--max-allowed-packet=64K"), kept by Restart.
    explicit OwnMariaDb(std::vector<std::string> options = {}) {
        char tmpl[] = "/tmp/palisor-own-mariadb.XXXXXX";
        if (!mkdtemp(tmpl)) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        dir_ = tmpl;
        std::vector<std::string> args = {"start", dir_};
        args.insert(args.end(), options.begin(), options.end());
        if (!Script(args)) return;
        env_ = ReadEnv();
        if (!env_) ADD_FAILURE() << "no env file in " << dir_;
    }
    ~OwnMariaDb() {
        if (dir_.empty()) return;
        (void)Script({"stop", dir_});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    OwnMariaDb(const OwnMariaDb&) = delete;
    OwnMariaDb& operator=(const OwnMariaDb&) = delete;

    // Nothing when the server did not start (the failure is reported).
    const std::optional<MySqlEnv>& env() const { return env_; }

    // Stops the server and starts it again on the same port and data; true when it answers again.
    bool Restart() { return Script({"restart", dir_}); }
    bool Stop() { return Script({"stop", dir_}); }

private:
    bool Script(const std::vector<std::string>& args) {
        const std::string script = std::string(PALISOR_SOURCE_DIR) + "/scripts/test-services.sh";
        const pid_t pid = fork();
        if (pid == 0) {
            // It prints the env file's path, which ReadEnv finds by itself.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(script.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(script.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "test-services.sh " << args[0] << " failed (see " << dir_ << "/mysqld.log)";
            return false;
        }
        return true;
    }

    std::optional<MySqlEnv> ReadEnv() const {
        std::ifstream f(dir_ + "/env");
        MySqlEnv env;
        bool any = false;
        for (std::string line; std::getline(f, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos || line.rfind("export ", 0) != 0) continue;
            const std::string key = line.substr(7, eq - 7), value = line.substr(eq + 1);
            any = true;
            if (key == "PALISOR_TEST_MYSQL_HOST") env.host = value;
            else if (key == "PALISOR_TEST_MYSQL_PORT") env.port = std::atoll(value.c_str());
            else if (key == "PALISOR_TEST_MYSQL_USER") env.user = value;
            else if (key == "PALISOR_TEST_MYSQL_PASSWORD") env.password = value;
            else if (key == "PALISOR_TEST_MYSQL_DB") env.db = value;
        }
        if (!any || env.port == 0) return std::nullopt;
        return env;
    }

    std::string dir_;
    std::optional<MySqlEnv> env_;
};

}  // namespace pl::testing
