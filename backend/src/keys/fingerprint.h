// The SHA-256 fingerprint of an SSH public key, in the form an operator
// compares with what `ssh-keygen -lf` prints for the same key:
//
//   SHA256:t50ZX2NIudEXUF/2q/Da8CiaNHtKVU5s01r3YNNEkW4
//
// ("SHA256:" and the base64 of the digest without "=" padding).  The digest
// is taken over the key's wire form as the key's owner would send it: the
// decoded blob when it is already in its one canonical form, as every key
// that a key generator writes is; otherwise the canonical form of the same
// key (for example an RSA exponent with a superfluous leading zero byte, or
// a blob labelled "rsa-sha2-256", is hashed as the plain "ssh-rsa" blob), so
// the fingerprint names the key and not its spelling.
//
// A key text is read the way `ssh-keygen -lf` reads one line of a file:
// only the text before the first line feed counts; "TYPE BASE64 [COMMENT]"
// with blanks or tabs between the fields, or the same after one leading
// field (authorized keys options or a known hosts name, which may be quoted)
// when the text does not begin with a key.  The base64 must be padded.
//
// Key types: ssh-ed25519, ssh-rsa (also labelled rsa-sha2-256 or
// rsa-sha2-512; the modulus 1024 to 16384 bits), ssh-dss,
// ecdsa-sha2-nistp256/384/521 (the point must be a valid public point of
// its curve), sk-ssh-ed25519@openssh.com and
// sk-ecdsa-sha2-nistp256@openssh.com.  The label before the blob must name
// the blob's own type (and curve).  Trailing bytes after the key's fields
// make the blob invalid.  Certificates get no fingerprint here (their
// fingerprint would need the certificate's signature checked first).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// The fingerprint of the key in `key_text`, or "" when the text holds no
// key of the types above.
std::string Fingerprint(std::string_view key_text);

}  // namespace tandrel
