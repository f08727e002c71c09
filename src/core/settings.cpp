/*
 * Reads process settings from the environment through one helper, Get, which treats an empty
 * variable like an unset one; the other getters add a default, number parsing or URL assembly.
 */
#include "core/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/text.h"

namespace pl::settings {

std::string Get(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return v;
}

std::string EngineUrl() { return Get("PALISOR_ENGINE_URL", "http://127.0.0.251"); }
std::string VendorApi() { return Get("PALISOR_VENDOR_API", ""); }
std::string VendorUrl(std::string_view path) {
    std::string base = VendorApi();
    if (base.empty()) return {};
    if (base.find("://") == std::string::npos) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}
std::string CaBundle() { return Get("PALISOR_CA_BUNDLE", ""); }
// Spaces around the number are ignored; text that does not parse and negative values give 64 MiB
// (64 << 20 = 67108864), while 0 is accepted as a limit.
long long MaxRequestBody() {
    const std::string v = Get("PALISOR_MAX_REQUEST_BODY", "");
    int64_t n = 0;
    if (common::ParseInt64(common::TrimSpaceView(v), n) && n >= 0) return n;
    return 64LL << 20;
}

std::string DockerCommand() { return Get("PALISOR_DOCKER", "docker"); }

}  // namespace pl::settings
