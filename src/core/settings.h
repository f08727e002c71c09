#pragma once
// Process settings read from the environment; each has the production value as its default.
// Read on every call, so tests can point them at stand-ins.
#include <string>
#include <string_view>

namespace pl::settings {

// Base URL of the WAF engine's control endpoints (PALISOR_ENGINE_URL, "http://127.0.0.251").
std::string EngineUrl();

// Host of the vendor cloud API (PALISOR_VENDOR_API); empty means no vendor calls are made.
std::string VendorApi();
// URL of a path on the vendor cloud API ("https://" added to a bare host); "" when no host is set.
std::string VendorUrl(std::string_view path);

// Extra CA bundle trusted for outbound TLS besides the system's (PALISOR_CA_BUNDLE; empty: none).
std::string CaBundle();

// Largest request body the HTTPS server reads, in bytes (PALISOR_MAX_REQUEST_BODY, 64 MiB);
// a larger one is answered 413 before it is read.
long long MaxRequestBody();

// Container runtime command (PALISOR_DOCKER, "docker").
std::string DockerCommand();

// Value of an environment setting, or `fallback` when it is unset or empty.
std::string Get(const char* name, const std::string& fallback);

}  // namespace pl::settings
