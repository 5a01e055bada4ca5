#include "client/curl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace client {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <typename F>
bool Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

}  // namespace

base::Result<const CurlApi*> Curl() {
  static CurlApi api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      error = std::string("cannot load ") + kLibrary + " (" + (why ? why : "unknown") +
              "); install libcurl (Debian: libcurl4)";
      return;
    }
    const bool all = Bind(lib, "curl_global_init", api.global_init) && Bind(lib, "curl_easy_init", api.easy_init) &&
                     Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                     Bind(lib, "curl_easy_perform", api.easy_perform) &&
                     Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                     Bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                     Bind(lib, "curl_easy_strerror", api.easy_strerror) &&
                     Bind(lib, "curl_slist_append", api.slist_append) &&
                     Bind(lib, "curl_slist_free_all", api.slist_free_all) && Bind(lib, "curl_url", api.url) &&
                     Bind(lib, "curl_url_set", api.url_set) && Bind(lib, "curl_url_get", api.url_get) &&
                     Bind(lib, "curl_url_cleanup", api.url_cleanup) && Bind(lib, "curl_free", api.free);
    if (!all) {
      error = std::string(kLibrary) + " lacks functions the client needs; install libcurl 7.85 or later";
      return;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "libcurl failed to initialise";
  });
  if (!error.empty()) return base::Fail(error);
  return &api;
}

}  // namespace client
