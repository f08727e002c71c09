#pragma once
// The one way the console looks host names up: the system resolver under a time limit, or a
// table that tests put in its place.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

inline constexpr std::chrono::milliseconds kLookupTimeLimit{5000};

// The addresses of a host name as texts (IPv4 and IPv6), in resolver order. A failed look-up,
// or one that does not end within the limit, is an error; a look-up that ran out of time goes on
// in the background and its answer is dropped.
Result<std::vector<std::string>> LookupHost(const std::string& host,
                                            std::chrono::milliseconds limit = kLookupTimeLimit);

// Replaces the system resolver (tests: a fake table); nullptr restores it.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
void SetHostResolver(HostResolver resolver);

}  // namespace pl::pub
