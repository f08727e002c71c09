#pragma once
// Host-name look-ups with a time limit, through one replaceable resolver (tests use a table).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

using ResolveFn = std::function<Result<std::vector<std::string>>(const std::string& host)>;

inline constexpr std::chrono::seconds kResolveTimeout{5};

// The addresses of a host name as texts (IPv4 and IPv6); an error when the look-up fails or
// takes longer than the limit.
Result<std::vector<std::string>> LookupHost(const std::string& host,
                                            std::chrono::milliseconds limit = kResolveTimeout);

// Replaces the system resolver (tests); an empty function puts it back.
void SetResolver(ResolveFn fn);

}  // namespace pl::pub
