// The wire form of SSH public keys (the blob that an authorized keys line
// carries in base64) and its one canonical spelling.
//
// Key types: ssh-ed25519, ssh-rsa (also labelled rsa-sha2-256 or
// rsa-sha2-512; the modulus 1024 to 16384 bits), ssh-dss,
// ecdsa-sha2-nistp256/384/521 (the point must be a valid public point of
// its curve), sk-ssh-ed25519@openssh.com, sk-ecdsa-sha2-nistp256@openssh.com
// (also labelled webauthn-sk-ecdsa-sha2-nistp256@openssh.com).  The label
// before the blob must name the blob's own type (and curve).  Trailing bytes
// after the key's fields make the blob invalid.  Certificates are not read:
// no certificate line on its own admits a key.
//
// The canonical blob is the key as its owner's client sends it: the decoded
// blob when it is already canonical, as every blob that a key generator
// writes is; otherwise the same key respelt (an RSA exponent with a
// superfluous leading zero byte, or a blob labelled "rsa-sha2-256", becomes
// the plain "ssh-rsa" blob), so that a digest of it names the key and not
// its spelling.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sshkey {

// True when `type` is one of the key type names above.
bool IsKeyType(std::string_view type);

// The canonical blob of the key in `blob`, which a line labelled `type`
// carries; an error saying why when the blob is no key of that type.
base::Result<std::string> CanonicalBlob(std::string_view type, std::string_view blob);

}  // namespace sshkey
