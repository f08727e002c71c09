#pragma once
// Random texts for keys, tokens and identifiers.
#include <functional>
#include <string>

#include "core/common/error.h"

namespace pl::common {

// n characters of the URL-safe Base64 alphabet made from n bytes of the system's
// cryptographic random source. When that source fails: its error, never a weaker value.
Result<std::string> RandomStr(int n);

// n letters of a-z and A-Z from a pseudo-random generator seeded from the clock.
// Not for secrets: only the fallback of RandomStr3.
std::string RandomStr2(int n);

// RandomStr(n), or RandomStr2(n) when the random source fails.
std::string RandomStr3(int n);

namespace detail {
// Replaces the system random source (nullptr restores it). The reader fills the buffer
// whole or gives an error.
using RandomReader = std::function<Err(unsigned char* buf, size_t len)>;
void SetRandomReaderForTest(RandomReader reader);
}  // namespace detail

}  // namespace pl::common
