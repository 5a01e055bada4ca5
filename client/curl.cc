/*
 * Fills a table of libcurl function pointers on demand and initialises the library as part of the
 * same step. Curl() keeps one lazily loaded table for the process; Bind looks up the symbols and
 * then runs the global initialisation, so a caller that gets the table can create handles at once.
 */
#include "client/curl.h"

#include <string>

#include "base/shared_library.h"

namespace client {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

base::Status Bind(const base::SharedLibrary& lib, CurlApi& api) {
  const bool all = lib.Bind("curl_global_init", api.global_init) && lib.Bind("curl_easy_init", api.easy_init) &&
                   lib.Bind("curl_easy_setopt", api.easy_setopt) && lib.Bind("curl_easy_perform", api.easy_perform) &&
                   lib.Bind("curl_easy_getinfo", api.easy_getinfo) && lib.Bind("curl_easy_cleanup", api.easy_cleanup) &&
                   lib.Bind("curl_easy_strerror", api.easy_strerror) &&
                   lib.Bind("curl_slist_append", api.slist_append) &&
                   lib.Bind("curl_slist_free_all", api.slist_free_all) && lib.Bind("curl_url", api.url) &&
                   lib.Bind("curl_url_set", api.url_set) && lib.Bind("curl_url_get", api.url_get) &&
                   lib.Bind("curl_url_cleanup", api.url_cleanup) && lib.Bind("curl_free", api.free);
  if (!all)
    return base::Fail(std::string(kLibrary) + " lacks functions the client needs; install libcurl 7.85 or later");
  // Goes through the table, so it must follow the lookups; libcurl wants it done before other
  // calls. A failure here fails the load as a missing symbol does.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::Fail("libcurl failed to initialise");
  return base::OK();
}

}  // namespace

base::Result<const CurlApi*> Curl() {
  static base::LazyApi<CurlApi> curl(kLibrary, "install libcurl (Debian: libcurl4)", Bind);
  return curl.Get();
}

}  // namespace client
