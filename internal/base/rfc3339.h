// RFC 3339 date-times: parsed with a required offset, written in UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::rfc3339 {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-19T15:50:57Z", "2026-12-19T23:50:57.25+08:00". The "T" and the offset
// ("Z" or ±hh:mm) are required; fractional seconds are accepted.
// Instants outside what the nanosecond clock holds (before 1678, after 2261) come
// back as TimePoint::min() or max(): right for comparisons, not for display.
Result<TimePoint> Parse(std::string_view text);
// The same rules, whole seconds, for every year RFC 3339 can write (0000 to 9999).
Result<std::chrono::sys_seconds> ParseSeconds(std::string_view text);

// UTC with "Z" and whole seconds (fractions are cut off).
std::string FormatUTC(TimePoint t);

// Civil fields of an instant shifted by a fixed offset.
struct Civil {
  int year, month, day, hour, minute, second;
};
Civil ToCivil(TimePoint t, std::chrono::seconds offset);
Civil ToCivil(std::chrono::sys_seconds t, std::chrono::seconds offset);

}  // namespace vq::rfc3339
