// The two outermost steps of every request chain: the access logger and
// the failure recovery.
//
// Thread safety: the returned handlers may run on several threads at once;
// the writer given to AccessLogger must allow that.
#pragma once

#include <functional>
#include <string_view>

#include "http/context.h"

namespace http {

// Runs the rest of the chain, then hands `out` one entry: the line
//   2025/05/09 - 09:53:28 | 200 |    1.234ms | 127.0.0.1 | GET "/admin/keys"
// (local date and time, status, time taken, client address, method, path
// with its query) and, for each error recorded with the request, a line
// "Error #01: <text>", numbered from 01.  Every line ends with a line feed.
HandlerFunc AccessLogger(std::function<void(std::string_view)> out);

// Runs the rest of the chain.  An exception that escapes it is reported on
// standard error (the process logger) and the request is answered with a
// status only 500.
HandlerFunc Recovery();

}  // namespace http
