// The upload bar's line: bytes, percent, rate and time left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/upload.h"

namespace client {
namespace {

using Secs = std::chrono::duration<double>;

// The rate is the bytes sent over the seconds, and the time left is the rest at that rate before
// it is rounded for display. 64 of 256 MiB in 2 s is 32.0 MiB/s, so 192 MiB need 6 s. 999 MiB at 1
// MiB per 4000 s need 3,996,000 s, shown as 1110:00:00. Percent rounds down, and a finished upload
// shows its elapsed time.
TEST(UploadBar, Line) {
  struct Case {
    uint64_t sent;
    std::optional<uint64_t> total;
    double secs;
    std::string line;
  };
  const uint64_t MiB = 1 << 20;
  const Case cases[] = {
      {0, 256 * MiB, 0, "Uploading p.qar  0 B / 256.0 MiB  0%  0 B/s"},
      {64 * MiB, 256 * MiB, 2, "Uploading p.qar  64.0 MiB / 256.0 MiB  25%  32.0 MiB/s  0:06 left"},
      {255 * MiB, 256 * MiB, 10, "Uploading p.qar  255.0 MiB / 256.0 MiB  99%  25.5 MiB/s  0:00 left"},
      {256 * MiB, 256 * MiB, 8, "Uploading p.qar  256.0 MiB / 256.0 MiB  100%  32.0 MiB/s  0:08"},
      {1536, 3072, 1, "Uploading p.qar  1.5 KiB / 3.0 KiB  50%  1.5 KiB/s  0:01 left"},
      {MiB, 1000 * MiB, 4000, "Uploading p.qar  1.0 MiB / 1000.0 MiB  0%  262 B/s  1110:00:00 left"},
      {5 * MiB, std::nullopt, 5, "Uploading p.qar  5.0 MiB  1.0 MiB/s"},
      {0, 0, 0, "Uploading p.qar  0 B / 0 B  100%  0 B/s  0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadBar::Line("p.qar", c.sent, c.total, Secs(c.secs)), c.line);
}

}  // namespace
}  // namespace client
