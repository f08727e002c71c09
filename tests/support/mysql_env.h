#pragma once
// The test MariaDB of scripts/test-services.sh, as its PALISOR_TEST_MYSQL_* variables name it;
// for tests and benches alike.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace pl::testing {

struct MySqlEnv {
    std::string host;
    int64_t port = 0;
    std::string user;
    std::string password;
    std::string db;
};

inline constexpr const char* kMySqlEnvMissing =
    "PALISOR_TEST_MYSQL_* are not set: run under scripts/test-services.sh run ...";

// Nothing when one of the variables is missing.
inline std::optional<MySqlEnv> ReadMySqlEnv() {
    const char* host = std::getenv("PALISOR_TEST_MYSQL_HOST");
    const char* port = std::getenv("PALISOR_TEST_MYSQL_PORT");
    const char* user = std::getenv("PALISOR_TEST_MYSQL_USER");
    const char* pass = std::getenv("PALISOR_TEST_MYSQL_PASSWORD");
    const char* db = std::getenv("PALISOR_TEST_MYSQL_DB");
    if (!host || !port || !user || !pass || !db) return std::nullopt;
    return MySqlEnv{host, std::atoll(port), user, pass, db};
}

}  // namespace pl::testing
