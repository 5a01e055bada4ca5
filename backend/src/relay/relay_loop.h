// The relay's event loops: after the handshake both connections of a relayed
// connection belong to one of a few loop threads (one per core, at most four),
// which pass bytes both ways until the target-to-client direction ends.
//
// Thread safety: startRelay may be called from any thread.
#pragma once

#include <string>

namespace tandrel {

// Hands `client` and `target` (connected TCP sockets; ownership passes) to a
// relay loop.  `to_target` and `to_client` are the bytes the handshake read
// beyond its last line on each side; they are passed on first.  When no loop
// can be started the failure is logged and both sockets are closed.
void startRelay(int client, int target, std::string to_target, std::string to_client);

}  // namespace tandrel
