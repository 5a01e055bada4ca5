// The key console: one page for the device's administrators that lists the
// SSH keys and sends their decisions to the administrator routes from the
// browser.  Its files are compiled in (console_files.h).
//
//   GET /admin/console       the page
//   GET /admin/console.css   its style sheet
//   GET /admin/console.js    its script
//
// The routes run behind the identity check like every route, then the
// administrator check of the other "/admin" routes.  A refusal of that check
// on the page itself (401) is answered with a short HTML page that says the
// console is for administrators; the style sheet and the script are refused
// status only, as every other route is.
//
// Every answer on these routes, refusals and failures included, carries
// kConsoleHeaders: the policy lets the page load script, style and images
// and connect only to its own origin, forbids inline script and style and
// any framing; the content type is never sniffed and nothing is cached.  The
// service sends no CORS header, here or anywhere.
//
// Thread safety: the handlers keep no state and run in parallel.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "http/context.h"
#include "http/router.h"

namespace tandrel {

inline constexpr std::string_view kConsolePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kConsoleHeaders = {{
    {"Content-Security-Policy", kConsolePolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
}};

// Adds the three routes to `engine`.  `admin_check` is the administrator
// check that the other "/admin" routes run.
void RegisterConsole(http::Engine& engine, http::HandlerFunc admin_check);

}  // namespace tandrel
