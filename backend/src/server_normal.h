// serverNormal: the user handler of the key service, and the request body
// reading that all key handlers share.
//
//   POST /normal/apply  apply  any identified user applies with a key
//
// An administrator's key is added to the authorized keys file and recorded
// "grant" at once; anyone else's is recorded "pending".  Both are answered
// {"status":"pending"}; a key already granted is answered
// {"status":"exist"} and nothing changes.
//
// Thread safety: the handler runs in parallel with others; it shares only
// the store, the file and the role lookup, each safe for that.
#pragma once

#include <string>

#include "http_router.h"
#include "key_info.h"
#include "server.h"
#include "server_store.h"

namespace tandrel {

// Reads the request body into a new record: the first JSON value with the
// member rules of key_info.h, whatever the Content-Type; then trims
// "publicKey".  On failure the request is answered status only 400 (the
// decoding error, or "public key param is empty.") and false returned.
bool readPublicKeyBody(http::RequestContext& c, PublicKeyInfo* info);

class serverNormal {
 public:
  serverNormal(RecordStore* db, UserRoleFn roles, std::string authorized_keys);

  // Adds the route POST /apply to `group` (the "/normal" group).
  void Register(http::RouterGroup& group);

  void apply(http::RequestContext& c);

 private:
  RecordStore* db_;
  const UserRoleFn roles_;
  const std::string authorized_keys_;
};

}  // namespace tandrel
