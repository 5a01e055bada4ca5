// Points in time as the key records carry them, and their RFC 3339 form.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) and the
// zone offset it is shown in.  The offset only changes how the instant is
// written, so a time read from a record is written back with the offset it
// had.  The default value is the zero time, 0001-01-01T00:00:00Z.
//
// Thread safety: values and pure functions; Now() may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandrel {

struct Time {
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;  // negative before 1970
  int32_t nanos = 0;                        // 0 .. 999,999,999
  int32_t offset = 0;                       // seconds east of UTC

  // The current time, shown in the process's local time zone.
  static Time Now();

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 form: date, "T", time to the second, then a "." and up to nine
// fractional digits with trailing zeros removed (nothing when the sub-second
// part is zero), then "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
// Fails when the year, in the time's own offset, lies outside 0 to 9999, or
// when the offset is a day or more.
base::Result<std::string> FormatRFC3339(const Time& t);

// Parses "YYYY-MM-DDThh:mm:ss", an optional "." and one or more digits (the
// first nine count), then "Z" or "+hh:mm" / "-hh:mm".  "T" and "Z" are upper
// case.  Fields are range-checked (the day against the month and year;
// second 60 is refused).  The offset is kept.
base::Result<Time> ParseRFC3339(std::string_view s);

}  // namespace tandrel
