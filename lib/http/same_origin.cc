/*
 * Decides from a request's method, path and headers whether it may go on along the chain. The
 * handler gathers the values and SameOriginAllows applies its rules in order, the first that fits
 * settling the matter. Origin and host are parsed and compared only when the earlier rules leave
 * it open. The parsed hosts are views into the request's headers and must not outlive it.
 */
#include "http/same_origin.h"

#include <algorithm>
#include <cstdint>

namespace http {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The first value of header `name`; nullopt when absent.
std::optional<std::string_view> Find(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

struct Authority {
  std::string_view host;
  int port = 0;  // 0: none given
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Authority> ParseAuthority(std::string_view s) {
  Authority a;
  std::string_view rest;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host: "[::1]:8080" gives the host "[::1]" and the port 8080.
    a.host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    const size_t colon = s.find(':');
    a.host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (a.host.empty() || a.host.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  if (rest.empty()) return a;
  // At most a colon and five digits get past this, so the number built below is 99999 at most and
  // cannot overflow an int.
  if (rest[0] != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    a.port = a.port * 10 + (c - '0');
  }
  // Port 0 is refused here, which leaves 0 free to mean that no port was given.
  if (a.port < 1 || a.port > 65535) return std::nullopt;
  return a;
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  int default_port;
  if (EqualFold(scheme, "http")) {
    default_port = 80;
  } else if (EqualFold(scheme, "https")) {
    default_port = 443;
  } else {
    return false;
  }
  const auto o = ParseAuthority(origin.substr(sep + 3));
  const auto h = ParseAuthority(host);
  if (!o || !h) return false;
  return EqualFold(o->host, h->host) && (o->port ? o->port : default_port) == (h->port ? h->port : default_port);
}

}  // namespace

bool SameOriginAllows(std::string_view method, std::optional<std::string_view> fetch_site,
                      std::optional<std::string_view> origin, std::optional<std::string_view> host,
                      bool checked_read) {
  if ((method == "GET" || method == "HEAD") && !checked_read) return true;
  // A header that is present decides alone, even when empty, and Origin is then not consulted.
  if (fetch_site) return *fetch_site == "same-origin" || *fetch_site == "none";
  if (!origin) return true;
  return host && OriginMatchesHost(*origin, *host);
}

HandlerFunc SameOrigin(std::vector<std::string> checked_reads) {
  return [checked_reads = std::move(checked_reads)](RequestContext& c) {
    const Request& req = c.request();
    const bool checked_read = std::find(checked_reads.begin(), checked_reads.end(), req.path) != checked_reads.end();
    // A request that passes needs no call to Next here: the loop that ran this handler moves on to
    // the next one by itself.
    if (!SameOriginAllows(req.method, Find(req, "Sec-Fetch-Site"), Find(req, "Origin"), Find(req, "Host"),
                          checked_read)) {
      c.AbortWithStatus(403);
    }
  };
}

}  // namespace http
