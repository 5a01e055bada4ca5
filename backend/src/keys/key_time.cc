/*
 * Converts between an instant with a zone offset and its RFC 3339 text, and reads the current
 * time. Time keeps UTC seconds, nanoseconds and the offset separately: formatting adds the offset
 * before splitting into calendar fields, and parsing subtracts it again. Both directions go
 * through day counts from 1970-01-01, computed with integers alone, so only Now depends on the
 * system's time zone.
 */
#include "keys/key_time.h"

#include <fmt/format.h>
#include <time.h>

#include <ctime>

namespace tandrel {
namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 0, 1 April gives 31, 1 January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be 1 to 12; ParseRFC3339 tests the month before
  // calling this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds down where plain division rounds toward zero: second -1 falls on day -1, leaving 86399
// seconds into that day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Reads exactly `n` decimal digits at s[*pos].
bool Digits(std::string_view s, size_t* pos, int n, int* out) {
  // Needs *pos to be at most the size, or the subtraction wraps. On failure neither *pos nor *out
  // changes.
  if (s.size() - *pos < static_cast<size_t>(n)) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
              static_cast<int32_t>(tm.tm_gmtoff)};
}

base::Result<std::string> FormatRFC3339(const Time& t) {
  if (t.offset <= -86400 || t.offset >= 86400) {
    return base::Fail("time zone offset outside of range (-24h, 24h)");
  }
  // Bound the instant before any arithmetic: far beyond year 9999 either way.
  constexpr int64_t kLimit = int64_t{1} << 40;
  if (t.unix_seconds <= -kLimit || t.unix_seconds >= kLimit) {
    return base::Fail("time year outside of range [0,9999]");
  }
  const int64_t local = t.unix_seconds + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  if (c.year < 0 || c.year > 9999) return base::Fail("time year outside of range [0,9999]");

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos > 0) {
    // Nine digits keep the leading zeros, then trailing zeros go: 500000000 becomes ".5". The
    // stripping ends because a positive value has a non-zero digit.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    const int minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  const auto bad = [&] {
    return base::Fail(fmt::format("cannot parse \"{}\" as an RFC 3339 date-time", s));
  };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, &pos, 4, &year) || !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &month) ||
      !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &day) || !Expect(s, &pos, 'T') ||
      !Digits(s, &pos, 2, &hour) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &minute) ||
      !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &second)) {
    return bad();
  }
  // The order counts: the month is checked before DaysIn uses it. Second 60, a leap second, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated and cannot
      // overflow.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (Expect(s, &pos, 'Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!Digits(s, &pos, 2, &oh) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad();
  }
  // The whole text must be used up; anything after the zone is an error.
  if (pos != s.size()) return bad();

  // The fields are local time, so the offset is taken off: 1970-01-01T02:00:00+02:00 gives 7200 -
  // 7200 = 0.
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{local - offset, nanos, offset};
}

}  // namespace tandrel
