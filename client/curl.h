// libcurl, opened the first time a command needs it.
//
// Most commands never speak HTTP, and loading libcurl with the libraries
// that it needs in turn would be most of the client's start-up time, paid
// by every command (a `status` over the warm channel included).  So the
// client does not link it: Curl() opens the shared library (libcurl.so.4)
// once, on first use, and hands out the few functions the client calls.
// Types and constants come from libcurl's own header.
//
// Thread safety: Curl() may be called from several threads at once; the
// functions are libcurl's, with libcurl's rules.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace client {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU* u, CURLUPart what, const char* part, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart what, char** part, unsigned int flags);
  void (*url_cleanup)(CURLU* u);
  void (*free)(void* p);
};

// libcurl, loaded and initialised once; an error that says what to install
// when it cannot be loaded.
base::Result<const CurlApi*> Curl();

}  // namespace client
