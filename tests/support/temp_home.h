#pragma once
// A private program home (PALISOR_HOME) and host root (PALISOR_ROOT) for one test.
// Tests run one per process (ctest), so process-wide state starts fresh in each.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pl::testing {

class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/palisor-test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir_ = d ? d : "/tmp/palisor-test";
        home_ = dir_ + "/home";
        root_ = dir_ + "/root";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(root_);
        setenv("PALISOR_HOME", home_.c_str(), 1);
        setenv("PALISOR_ROOT", root_.c_str(), 1);
    }
    ~TempHome() {
        unsetenv("PALISOR_HOME");
        unsetenv("PALISOR_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& home() const { return home_; }  // ./config, ./data, ./logs, ./ssl live here
    const std::string& root() const { return root_; }  // /www/palisor/... live under here
    std::string Home(const std::string& rel) const { return home_ + "/" + rel; }
    std::string Root(const std::string& abs) const { return root_ + abs; }

private:
    std::string dir_, home_, root_;
};

}  // namespace pl::testing
