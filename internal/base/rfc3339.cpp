#include "internal/base/rfc3339.h"

#include <fmt/format.h>

namespace vq::rfc3339 {
namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

namespace {

struct Parsed {
  std::int64_t secs;   // since the epoch, UTC
  std::int64_t nanos;  // fraction of the second
};

Result<Parsed> ParseParts(std::string_view s) {
  auto bad = [&] {
    return Error(fmt::format("parsing time \"{}\": not an RFC 3339 date-time", s));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int64_t offset_seconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return Parsed{secs, nanos};
}

}  // namespace

Result<std::chrono::sys_seconds> ParseSeconds(std::string_view s) {
  VQ_ASSIGN_OR_RETURN(Parsed p, ParseParts(s));
  return std::chrono::sys_seconds(std::chrono::seconds(p.secs));
}

Result<TimePoint> Parse(std::string_view s) {
  VQ_ASSIGN_OR_RETURN(Parsed p, ParseParts(s));
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); an instant outside
  // that span would overflow, so it becomes the clock's first or last instant, which
  // still orders correctly against any real time.
  using std::chrono::duration_cast;
  constexpr std::int64_t kMaxSecs =
      duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  constexpr std::int64_t kMinSecs =
      duration_cast<std::chrono::seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  if (p.secs > kMaxSecs) return TimePoint::max();
  if (p.secs < kMinSecs) return TimePoint::min();
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::seconds(p.secs) +
                                                      std::chrono::nanoseconds(p.nanos)));
}

Civil ToCivil(TimePoint t, std::chrono::seconds offset) {
  return ToCivil(std::chrono::floor<std::chrono::seconds>(t), offset);
}

Civil ToCivil(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  std::int64_t z = (t.time_since_epoch() + offset).count();
  std::int64_t days = (z >= 0 ? z : z - 86399) / 86400;
  std::int64_t rem = z - days * 86400;
  // Civil date from days since 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

std::string FormatUTC(TimePoint t) {
  Civil c = ToCivil(t, std::chrono::seconds(0));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace vq::rfc3339
