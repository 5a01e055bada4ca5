/*
 * Turns a request body into a record with a trimmed, non-empty key, or answers 400 itself, so a
 * handler that gets false has only to return.
 */
#include "keys/request.h"

#include "base/strings.h"
#include "keys/authorized_keys.h"

namespace tandrel {

bool readPublicKeyBody(http::RequestContext& c, PublicKeyInfo* info) {
  *info = PublicKeyInfo{};
  if (auto st = DecodeJSON(c.request().body, JSONInput::kFirstValue, info); !st) {
    c.AbortWithError(400, st.error());
    return false;
  }
  info->Publickey = std::string(base::Trim(info->Publickey));
  if (info->Publickey.empty()) {
    c.AbortWithError(400, base::Error("public key param is empty."));
    return false;
  }
  return true;
}

bool readNewPublicKeyBody(http::RequestContext& c, PublicKeyInfo* info) {
  if (!readPublicKeyBody(c, info)) return false;
  // The size is taken after trimming, so surrounding white space does not count: 16384 bytes pass,
  // 16385 are refused.
  if (info->Publickey.size() > kMaxNewKeyBytes) {
    c.AbortWithError(400, base::Error(std::string(kInvalidPublicKey)));
    return false;
  }
  return true;
}

}  // namespace tandrel
