// What every key handler shares: the names under which the identity check
// holds the caller's identity, the role lookup, and the reading of a key
// from a request body.  Both handler sets (server_normal, server_admin) and
// the request chain (server) include this file; no handler file includes
// another.
//
// Thread safety: readPublicKeyBody touches only the request it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/context.h"
#include "keys/key_info.h"

namespace tandrel {

// The user manager's role for `uid`, asked on the request's context
// `request_ctx` (cancelled when the client goes away).  An error's text is
// the failed call's text.
using UserRoleFn = std::function<base::Result<int>(const base::Context& request_ctx, const std::string& uid)>;

inline constexpr int kRoleAdmin = 1;  // ROLE_ADMIN

// Names under which the identity check holds the request's identity.
inline constexpr std::string_view kUidKey = "_uid_key";
inline constexpr std::string_view kDeviceIdKey = "_device_id_key";

// Reads the request body into a new record: the first JSON value with the
// member rules of key_info.h, whatever the Content-Type; then trims
// "publicKey".  On failure the request is answered status only 400 (the
// decoding error, or "public key param is empty.") and false returned.
bool readPublicKeyBody(http::RequestContext& c, PublicKeyInfo* info);

// The longest key text, trimmed, that a request may add (apply, add): the
// SSH server reads no longer key.  Keys already stored or in the file may be
// longer and can still be reviewed, rejected and deleted.
inline constexpr size_t kMaxNewKeyBytes = 16 * 1024;

// The largest request body of the routes that act on a key already stored
// or in the file (review, reject, del): 1 MiB, so that any line the file may
// hold can still be removed.  The other routes take the HTTP server's
// default of 64 KiB, room enough for a new key.
inline constexpr size_t kMaxStoredKeyBodyBytes = 1024 * 1024;

// readPublicKeyBody for a key that is to be added: a key longer than
// kMaxNewKeyBytes is then answered status only 400 "invalid public key", and
// false returned.
bool readNewPublicKeyBody(http::RequestContext& c, PublicKeyInfo* info);

}  // namespace tandrel
