// SameOrigin: refuses requests that a browser sends on behalf of another
// web site.
//
// A browser attaches its cookies and HTTP credentials to any request a page
// makes, also to a form that another site's page posts to this service; a
// service behind an authenticating proxy would then act in the user's name.
// Browsers mark such requests, and this check reads the marks:
//
//  - GET and HEAD pass: they must not change anything.  Except on the
//    paths given to SameOrigin (`checked_reads`, exact percent-decoded
//    paths): reads that cost the service dear or have effects of their
//    own, which another site's page could otherwise make the browser send
//    as often as it likes (an image, a fetch in "no-cors" mode, a link).
//    There GET and HEAD are checked as any other method is below, so that
//    only the service's own pages, the user's own doing and tooling get
//    them.  Pages meant to be opened from anywhere (a bookmark, a link on
//    another site: a top-level navigation, "Sec-Fetch-Site: cross-site"
//    with "Sec-Fetch-Mode: navigate") are simply not named there.
//  - Any other method with a "Sec-Fetch-Site" header passes only when its
//    value is exactly "same-origin" (a page of this service) or "none" (the
//    user's own doing, e.g. a typed address); "cross-site", "same-site"
//    (another host of the same site), an empty or any other value is
//    refused.
//  - Without "Sec-Fetch-Site" (older browsers), a request with an "Origin"
//    header passes only when that origin's host and port are those of the
//    "Host" header: the scheme gives the default port (80 for http, 443 for
//    https) to whichever of the two names none, host names are compared
//    without regard to letter case, and an origin that is "null", not of
//    the form scheme "://" host [":" port], of another scheme, or a request
//    without "Host" is refused.
//  - A request with neither header (curl, scripts, the device's tooling)
//    passes.
// Of a repeated header the first counts.  A refused request is answered
// status only 403 and nothing after the check runs; it carries no error.
//
// The service sends no CORS headers, so no page of another origin can read
// an answer either.  Place this after the access logger and the recovery
// and before any check of identity.
//
// Thread safety: the handler may run on several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace http {

HandlerFunc SameOrigin(std::vector<std::string> checked_reads = {});

// The check on its own: true when a request with these header values
// passes (nullopt: the header is absent).  `checked_read`: the request's
// path is one whose GET and HEAD are checked.
bool SameOriginAllows(std::string_view method, std::optional<std::string_view> fetch_site,
                      std::optional<std::string_view> origin, std::optional<std::string_view> host,
                      bool checked_read = false);

}  // namespace http
