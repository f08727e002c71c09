/*
 * Turns date texts and day ranges into unix seconds and back. Calculations of day limits go
 * through wall-clock fields: TimeZone converts a moment to CivilTime, the time of day is replaced,
 * and the same zone converts it back, so the zone's offset on that day counts. Texts are read by
 * ParseCivil against a layout before a zone gives them a moment. GetQueryTimestamp sits on top and
 * picks the reading by the shape of the panel text.
 */
#include "public/dates.h"

#include <date/date.h>
#include <date/tz.h>

#include <ctime>
#include <limits>

#include "core/common/clock.h"
#include "core/common/text.h"

namespace pl::pub {
namespace {

constexpr int64_t kDay = 86400;

const date::time_zone* Zone(const void* p) { return static_cast<const date::time_zone*>(p); }

// Seconds in the given days, 7 giving 604800. A product beyond 64 bits becomes half the limit with
// the sign of days, which leaves GetLastDaysByTimestamp room to subtract it from the present time.
int64_t SaturatingDays(int64_t days) {
    int64_t secs = 0;
    if (__builtin_mul_overflow(days, kDay, &secs))
        return days < 0 ? std::numeric_limits<int64_t>::min() / 2 : std::numeric_limits<int64_t>::max() / 2;
    return secs;
}

// Reads exactly `width` digits.
bool Digits(std::string_view text, size_t& pos, int width, int& out) {
    // Position and output change only after all digits are read, so a failed call leaves both as
    // they were.
    if (pos + static_cast<size_t>(width) > text.size()) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[pos + static_cast<size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<size_t>(width);
    out = v;
    return true;
}

Err ParseError(std::string_view layout, std::string_view text) {
    return Err("parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) + "\": cannot parse");
}

}  // namespace

TimeZone TimeZone::Local() { return TimeZone(); }

Result<TimeZone> TimeZone::Load(std::string_view name) {
    // locate_zone reports an unknown name by throwing; here that becomes an error value. The zone
    // object belongs to the library's database, so TimeZone keeps a plain pointer and never frees
    // it.
    try {
        TimeZone z;
        z.zone_ = date::locate_zone(std::string(name));
        z.name_ = std::string(name);
        return z;
    } catch (const std::exception& e) {
        return Err("unknown time zone " + std::string(name));
    }
}

CivilTime TimeZone::ToCivil(int64_t unix_seconds) const {
    CivilTime c;
    if (!zone_) {
        const std::time_t t = static_cast<std::time_t>(unix_seconds);
        std::tm tm{};
        localtime_r(&t, &tm);
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
    const date::sys_seconds sys{std::chrono::seconds(unix_seconds)};
    const auto local = Zone(zone_)->to_local(sys);
    // Rounds down, not toward zero, so the time of day stays non-negative before 1970: in UTC, -1
    // is 23:59:59 on 1969-12-31.
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<int>(hms.hours().count());
    c.minute = static_cast<int>(hms.minutes().count());
    c.second = static_cast<int>(hms.seconds().count());
    return c;
}

int64_t TimeZone::FromCivil(const CivilTime& c) const {
    if (!zone_) {
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        // A negative value lets mktime work out whether daylight saving applies on that date.
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm));
    }
    const date::local_seconds local = date::local_days(date::year(c.year) / date::month(static_cast<unsigned>(c.month)) /
                                                       date::day(static_cast<unsigned>(c.day))) +
                                      std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
                                      std::chrono::seconds(c.second);
    // Without a choice, to_sys throws for a local time that a clock change repeats or skips; with
    // this one a repeated time means its first occurrence.
    return Zone(zone_)->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

int64_t ZeroTimestamp(std::optional<int64_t> unix_seconds, const TimeZone& zone) {
    CivilTime c = zone.ToCivil(unix_seconds ? *unix_seconds : clock::Unix());
    c.hour = c.minute = c.second = 0;
    return zone.FromCivil(c);
}

Result<CivilTime> ParseCivil(std::string_view layout, std::string_view text) {
    CivilTime c;
    size_t pos = 0;
    for (size_t i = 0; i < layout.size(); ++i) {
        // A lone % at the end of the layout has no directive after it and is matched as a literal
        // character.
        if (layout[i] != '%' || i + 1 == layout.size()) {
            if (pos >= text.size() || text[pos] != layout[i]) return ParseError(layout, text);
            ++pos;
            continue;
        }
        const char d = layout[++i];
        bool ok = true;
        switch (d) {
            case 'Y': ok = Digits(text, pos, 4, c.year); break;
            case 'm': ok = Digits(text, pos, 2, c.month); break;
            case 'd': ok = Digits(text, pos, 2, c.day); break;
            case 'H': ok = Digits(text, pos, 2, c.hour); break;
            case 'M': ok = Digits(text, pos, 2, c.minute); break;
            case 'S': ok = Digits(text, pos, 2, c.second); break;
            case '%': ok = pos < text.size() && text[pos++] == '%'; break;
            default: return Err("unsupported layout directive %" + std::string(1, d));
        }
        if (!ok) return ParseError(layout, text);
    }
    // Text left over after the layout is used up is refused, so "20240301x" does not pass as
    // "%Y%m%d".
    if (pos != text.size()) return ParseError(layout, text);
    const date::year_month_day ymd{date::year(c.year), date::month(static_cast<unsigned>(c.month)),
                                   date::day(static_cast<unsigned>(c.day))};
    // Digits yields no negative values, so upper limits are enough for the time. The calendar
    // check refuses dates such as 20240230, and second 60 is refused as well.
    if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59)
        return Err("parsing time \"" + std::string(text) + "\": value out of range");
    return c;
}

Result<int64_t> ParseDateStrToTime(std::string_view layout, std::string_view text, const TimeZone& zone) {
    auto c = ParseCivil(layout, text);
    if (!c) return Result<int64_t>(0, c.err());
    return zone.FromCivil(*c);
}

Result<int64_t> ParseDateStr(std::string_view layout, std::string_view text, const TimeZone& zone) {
    return ParseDateStrToTime(layout, text, zone);
}

std::pair<int64_t, int64_t> GetLastDaysByTimestamp(int64_t days) {
    const int64_t now = clock::Unix();
    return {now - SaturatingDays(days), now};
}

std::pair<int64_t, int64_t> GetTimestampInterval(int64_t unix_seconds, const TimeZone& zone) {
    CivilTime c = zone.ToCivil(unix_seconds);
    c.hour = c.minute = c.second = 0;
    const int64_t start = zone.FromCivil(c);
    // The end is the last second of the day and belongs to the range. In Asia/Shanghai, moment 0
    // is 08:00 on 1970-01-01 and gives (-28800, 57599).
    c.hour = 23;
    c.minute = 59;
    c.second = 59;
    return {start, zone.FromCivil(c)};
}

std::pair<int64_t, int64_t> GetQueryTimestamp(std::string_view text) {
    if (text.empty() || text == "today") return GetTimestampInterval(clock::Unix());
    if (text == "yesterday") {
        const auto [start, end] = GetTimestampInterval(clock::Unix());
        return {start - kDay, end - kDay};
    }
    // Tested before the dash and number forms. "l7" gives the last 604800 seconds up to now; an
    // unreadable count is taken as 0, so both ends are now.
    if (text.front() == 'l') {
        int64_t days = 0;
        if (!common::ParseInt64(text.substr(1), days)) days = 0;
        return GetLastDaysByTimestamp(days);
    }
    // Exactly one dash marks a start-end pair, so "2024-03-01" is not split here. A side that does
    // not parse becomes 0 while the other is kept.
    if (const size_t dash = text.find('-'); dash != std::string_view::npos && text.find('-', dash + 1) == std::string_view::npos) {
        int64_t start = 0, end = 0;
        if (!common::ParseInt64(text.substr(0, dash), start)) start = 0;
        if (!common::ParseInt64(text.substr(dash + 1), end)) end = 0;
        return {start, end};
    }
    // The number serves only as a test; the date is read from the text itself, which must be eight
    // digits: "2024031" gives (0, 0).
    if (int64_t number = 0; common::ParseInt64(text, number)) {
        auto day = ParseDateStrToTime("%Y%m%d", text);
        if (!day) return {0, 0};
        return GetTimestampInterval(*day);
    }
    return {0, 0};
}

int64_t GetDayZeroTime(std::string_view date) {
    auto c = ParseCivil("%Y-%m-%d", date);
    if (!c) return 0;
    // The zone is fixed, so the result does not depend on the machine's local zone: "1970-01-02"
    // gives 57600, eight hours before midnight UTC.
    auto zone = TimeZone::Load("Asia/Shanghai");
    if (!zone) return 0;
    return zone->FromCivil(CivilTime{c->year, c->month, c->day, 0, 0, 0});
}

}  // namespace pl::pub
