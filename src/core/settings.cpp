#include "core/settings.h"

#include <cstdlib>

namespace pl::settings {

std::string Get(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return v;
}

std::string EngineUrl() { return Get("PALISOR_ENGINE_URL", "http://127.0.0.251"); }
std::string VendorApi() { return Get("PALISOR_VENDOR_API", ""); }
std::string CaBundle() { return Get("PALISOR_CA_BUNDLE", ""); }
std::string DockerCommand() { return Get("PALISOR_DOCKER", "docker"); }

}  // namespace pl::settings
