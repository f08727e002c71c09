#pragma once
// Days and time ranges in unix seconds, as reports, logs and charts query their tables, and
// the short range texts of the panel ("today", "yesterday", "l7", "start-end", "20240301").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/error.h"

namespace pl::pub {

// Wall-clock fields of a moment in some zone.
struct CivilTime {
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The process's local zone (the C library's: TZ or /etc/localtime) or a named zone of the
// system's time-zone database.
class TimeZone {
public:
    static TimeZone Local();
    // "Asia/Shanghai"; an error when the database has no such zone.
    static Result<TimeZone> Load(std::string_view name);

    const std::string& Name() const { return name_; }
    CivilTime ToCivil(int64_t unix_seconds) const;
    // The moment of the wall-clock fields; a time that a clock change skips or repeats takes
    // the earlier offset.
    int64_t FromCivil(const CivilTime& c) const;

private:
    const void* zone_ = nullptr;  // null: local
    std::string name_ = "Local";
};

// Start of the day (00:00:00) of the moment (default now) in the zone.
int64_t ZeroTimestamp(std::optional<int64_t> unix_seconds = std::nullopt, const TimeZone& zone = TimeZone::Local());

// Reads a date/time text by a layout: %Y (four digits), %m, %d, %H, %M, %S (two digits each),
// %% and literal characters; the whole text must match and the date must exist. Fields the
// layout lacks are 0 (year), January, the 1st, 00:00:00.
Result<CivilTime> ParseCivil(std::string_view layout, std::string_view text);
// The moment of the text read by the layout in the zone.
Result<int64_t> ParseDateStrToTime(std::string_view layout, std::string_view text,
                                   const TimeZone& zone = TimeZone::Local());
// The same; 0 with the error when the text does not match.
Result<int64_t> ParseDateStr(std::string_view layout, std::string_view text, const TimeZone& zone = TimeZone::Local());

// (now - days * 86400, now).
std::pair<int64_t, int64_t> GetLastDaysByTimestamp(int64_t days);
// (00:00:00, 23:59:59) of the moment's day in the zone.
std::pair<int64_t, int64_t> GetTimestampInterval(int64_t unix_seconds, const TimeZone& zone = TimeZone::Local());
// The range of a panel text: "" or "today", "yesterday", "l<N>" (last N days up to now),
// "<start>-<end>" (unix seconds), "YYYYMMDD" (that local day); (0, 0) for anything else.
std::pair<int64_t, int64_t> GetQueryTimestamp(std::string_view text);
// 00:00 of the date "YYYY-MM-DD" in Asia/Shanghai; 0 when the text does not parse or the zone
// cannot be loaded.
int64_t GetDayZeroTime(std::string_view date);

}  // namespace pl::pub
