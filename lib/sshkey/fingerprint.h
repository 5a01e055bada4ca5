// The SHA-256 fingerprint of the key on an authorized keys line, in the form
// an operator compares with what `ssh-keygen -lf` prints for the same line:
//
//   SHA256:t50ZX2NIudEXUF/2q/Da8CiaNHtKVU5s01r3YNNEkW4
//
// ("SHA256:" and the base64 of the digest without "=" padding).  The line is
// read as the SSH server reads it (key_line.h), and the digest is taken over
// the key's canonical blob (wire.h).  For every line that ReadKeyLine reads,
// this is what `ssh-keygen -lf` prints.  ssh-keygen also reads a line after
// skipping one leading field (options or a known hosts name); this does not,
// as the server admits no key from such a line that begins with "ssh-".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace sshkey {

// The fingerprint of the key on the line `key_text`, or "" when ReadKeyLine
// reads no key there.
std::string Fingerprint(std::string_view key_text);

}  // namespace sshkey
