/*
 * Performs one blocking HTTP transfer per call, on a libcurl handle that the call creates and
 * frees itself. Request obtains the libcurl function table, sets the options, and lets Collect
 * gather the body into the answer while the transfer runs. The status is read only after the
 * transfer has succeeded.
 */
#include "client/http.h"

#include "client/curl.h"


namespace client {
namespace {

// An answer larger than this is refused: whatever answers the client must
// not be able to fill its memory.  The key service's largest answers (a
// listing of keys of at most 16 KiB each) stay well below it.
constexpr size_t kMaxBody = 64 << 20;

// Called by libcurl for each received piece. Returning fewer bytes than were offered makes the
// transfer end with CURLE_WRITE_ERROR, which Request reports as an oversized answer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxBody) return 0;  // libcurl ends the transfer
  body->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<HttpAnswer> Request(const HttpRequest& r) {
  auto loaded = Curl();
  if (!loaded) return base::Fail(loaded.error());
  const CurlApi& c = **loaded;
  CURL* curl = c.easy_init();
  if (curl == nullptr) return base::Fail("cannot start libcurl");
  curl_slist* headers = nullptr;
  struct Cleanup {
    const CurlApi& c;
    CURL* curl;
    // A reference, so that the destructor frees the list as it stands on return; it is still null
    // when cleanup is built.
    curl_slist*& headers;
    ~Cleanup() {
      c.slist_free_all(headers);
      c.easy_cleanup(curl);
    }
  } cleanup{c, curl, headers};

  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  c.easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters when several threads send
  // requests.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  c.easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  c.easy_setopt(curl, CURLOPT_USERAGENT, "tandrelctl");
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (r.user) {
    c.easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    c.easy_setopt(curl, CURLOPT_USERNAME, r.user->c_str());
    c.easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
  }
  if (r.json_body) {
    headers = c.slist_append(headers, "Content-Type: application/json");
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this data, so r must stay unchanged until the transfer ends. The
    // explicit size lets the body hold NUL bytes.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, r.json_body->data());
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.json_body->size()));
  }
  CURLcode rc = c.easy_perform(curl);
  if (rc == CURLE_WRITE_ERROR) return base::Fail("the answer from " + r.url + " is larger than 64 MiB");
  if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no detail to add; the general text for the code is
    // used then.
    return base::Fail("no answer from " + r.url + ": " + (error[0] ? std::string(error) : c.easy_strerror(rc)));
  }
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace client
