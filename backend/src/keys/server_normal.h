// serverNormal: the user handler of the key service.
//
//   POST /normal/apply  apply  any identified user applies with a key
//
// An administrator's key is added to the authorized keys file and recorded
// "grant" at once; anyone else's is recorded "pending".  Both are answered
// {"status":"pending"}; a key already granted is answered
// {"status":"exist"} and nothing changes.
//
// Bounds on what a user can make the service hold: a key text longer than
// kMaxNewKeyBytes (request.h) is refused as "invalid public key" (400), and
// a user who is not an administrator and already holds kMaxPendingPerUser
// pending applications is answered 429, status only, with nothing stored
// (a new application of one of the user's own pending keys replaces it).
//
// Thread safety: the handler runs in parallel with others; it shares only
// the store, the file and the role lookup, each safe for that.
#pragma once

#include <cstddef>
#include <string>

#include "http/router.h"
#include "keys/request.h"
#include "keys/server_store.h"

namespace tandrel {

// Pending applications one user may hold.
inline constexpr size_t kMaxPendingPerUser = 64;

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
