// The client's own known_hosts file: the devices' host keys, one line per
// device under its HostKeyAlias ("ALIAS TYPE BASE64"), as ssh records them
// with HashKnownHosts off.  ssh adds the lines; the client reads them to
// show fingerprints and removes them when a device's key is to be
// forgotten.
//
// Thread safety: file operations; ForgetHostKey replaces the file
// atomically, so a reader sees it before or after.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// The key recorded for `alias` ("TYPE BASE64"), from the first line whose
// host field names it; nullopt when there is none or no file.
base::Result<std::optional<std::string>> RecordedHostKey(const std::string& path, std::string_view alias);

// Removes every line whose host field names `alias`; other lines stay byte
// for byte.  A missing file or alias is no error.
base::Status ForgetHostKey(const std::string& path, std::string_view alias);

}  // namespace client
