#pragma once
// The debug log (levelled lines) and the request log (one JSON array per line), appended to
// daily files ./logs/<kind>/<yyyymm>/<dd>.log.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::logging {

enum Level : int { kNone = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Reads ./data/.logging-level (writing missing_level when missing) and starts the flusher task.
void Init(std::string_view missing_level = "error");

int CurrentLevel();
void SetLevelForTest(int level);
int StringToFlag(std::string_view word);
const char* LevelName(int level);
inline bool Enabled(int level) {
    const int cur = CurrentLevel();
    return cur != kNone && level >= cur;
}

// Writes one debug line "[LEVEL] v1 v2 ..." (no level check).
void WriteLine(int level, std::string_view joined_values);

namespace detail {
void Append(std::string& out, std::string_view v);
void Append(std::string& out, const std::string& v);
void Append(std::string& out, const char* v);
void Append(std::string& out, bool v);
void Append(std::string& out, int64_t v);
void Append(std::string& out, uint64_t v);
void Append(std::string& out, double v);
void Append(std::string& out, const Err& v);
void Append(std::string& out, const std::exception& v);
void Append(std::string& out, const Json& v);
void Append(std::string& out, const std::vector<uint8_t>& v);

template <class T>
void AppendAny(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) Append(out, v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) Append(out, static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<T>) Append(out, static_cast<uint64_t>(v));
    else if constexpr (std::is_floating_point_v<T>) Append(out, static_cast<double>(v));
    else if constexpr (std::is_base_of_v<std::exception, T>) Append(out, static_cast<const std::exception&>(v));
    else Append(out, v);
}
}  // namespace detail

template <class... A>
void Log(int level, const A&... values) {
    if (!Enabled(level)) return;
    std::string line;
    bool first = true;
    ((line += (first ? "" : " "), first = false, detail::AppendAny(line, values)), ...);
    WriteLine(level, line);
}

template <class... A> void Debug(const A&... v) { Log(kDebug, v...); }
template <class... A> void Info(const A&... v) { Log(kInfo, v...); }
template <class... A> void Error(const A&... v) { Log(kError, v...); }

// One request-log line: the values as one JSON array ("<", ">", "&" escaped).
void RequestDaily(const Json& values);

// Path of today's file of a kind ("debug", "request").
std::string GenLogFileDaily(std::string_view kind);

// Writes what the writers hold (tests and shutdown).
void FlushAll();

// Standard error through the process's default logger: "yyyy/mm/dd hh:mm:ss text\n".
void StdLog(std::string_view text);

}  // namespace pl::logging
