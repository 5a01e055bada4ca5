/*
 * Wraps the rest of the chain in two ways: one handler times it and writes a log entry, the other
 * turns an escaping exception into an answer. The logger does not catch, so an exception that
 * passes through it leaves no entry; the recovery has to run inside it for a failed request to be
 * logged with its 500.
 */
#include "http/middleware.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <exception>

#include "base/logger.h"

namespace http {
namespace {

std::string FormatDuration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  // Below 1000 the count is printed whole, as in 999ns; above, the unit grows with the value, so
  // 1234000 gives 1.234ms.
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::string LocalStamp() {
  const time_t now = ::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

}  // namespace

HandlerFunc AccessLogger(std::function<void(std::string_view)> out) {
  return [out = std::move(out)](RequestContext& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto took = std::chrono::steady_clock::now() - start;
    const Request& req = c.request();
    std::string path = req.path;
    if (!req.raw_query.empty()) path += "?" + req.raw_query;
    std::string entry = fmt::format("{} | {:3} | {:>12} | {:>15} | {:<7} \"{}\"\n", LocalStamp(),
                                    c.response().status, FormatDuration(took), req.client_addr,
                                    req.method, path);
    int n = 0;
    for (const auto& err : c.Errors()) entry += fmt::format("Error #{:02}: {}\n", ++n, err.text());
    out(entry);
  };
}

HandlerFunc Recovery() {
  return [](RequestContext& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    base::Logf("recovered from a failure while serving {} {}: {}", c.request().method, c.request().path, what);
    c.Reset(Response{500, {}, {}, {}, {}});
    // The exception left the index at the handler that threw; without this the enclosing Next
    // would step on to the handler after it.
    c.Abort();
  };
}

}  // namespace http
