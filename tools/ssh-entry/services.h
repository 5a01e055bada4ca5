// Which command line would start one of the device's own services.
//
// `server` (the key service) and `forward-rsync` (the rsync relay) are
// started by the device's supervisor; a second one started over SSH would
// run beside them with its own settings (a key service on all addresses
// trusting identity headers, say).  The SSH entry refuses them.
//
// This reading is a first line only: it does not follow every way the
// program's command runner may read a line (a lone "--" taken as an unknown
// flag's value, say).  What cannot be argued around is the mark that the
// entry puts into the environment (base/ssh_entry.h), on which the services
// themselves refuse to run.
//
// The program selects its command by the first word of its arguments that
// is not a flag, where a flag without "=" ("--name", "-x") may take the next
// word as its value; "--" ends the search.  Whether a flag takes a value
// depends on the flag, so both readings count here: a word that may be a
// flag's value is looked at as well as the word after it.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sshentry {

// The name of the service that `words` (the client's command line, split)
// would start, or empty when they start none.
std::string_view ServiceNamed(const std::vector<std::string>& words);

}  // namespace sshentry
