/*
 * Turns duration text into whole milliseconds in one pass: the last character picks the unit, the
 * characters before it build the number, and a range check guards the conversion.
 */
#include "client/duration.h"

#include <string>

#include "base/strings.h"

namespace client {

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text, std::string_view flag) {
  auto bad = [&] {
    return base::Fail("bad " + std::string(flag) + " " + base::Quote(text) +
                      ": give a number with s, m or h, such as 90s, 10m or 1h");
  };
  std::string_view number = text;
  double unit = 1000;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1000; number.remove_suffix(1); break;
      case 'm': unit = 60'000; number.remove_suffix(1); break;
      case 'h': unit = 3'600'000; number.remove_suffix(1); break;
      default: break;
    }
  }
  // Digits with at most one point, at least one digit.
  double whole = 0, frac = 0, scale = 1;
  bool point = false, digits = false;
  for (char c : number) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        // Each further digit weighs a tenth of the one before, so "1.5m" gives 1 + 0.5, times
        // 60,000, or 90,000 ms.
        scale /= 10;
        frac += (c - '0') * scale;
      } else {
        whole = whole * 10 + (c - '0');
      }
    } else {
      return bad();
    }
  }
  const double ms = (whole + frac) * unit;
  // Refuses text without a digit, such as "" or ".", and keeps the cast below within the range of
  // long long.
  if (!digits || ms > 1e12) return bad();
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace client
