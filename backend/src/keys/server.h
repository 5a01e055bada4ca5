// The SSH key service: the "server" command's start-up, its request checks
// and the entry point that runs the service.
//
// Start-up, after the caller has built its system API access:
//   1. EnsureDir on the store directory;
//   2. open the record store there (a store held by another process fails
//      here with the store's error);
//   3. holding the store, and so the only service of this file, remove
//      the temporary files that rewrites of the authorized keys file left
//      when a service died (SweepLeftoverTemporaries);
//   4. open the audit trail (server_audit.h), its directory made first
//      like the store's; none when the path is empty;
//   5. the request chain: access log, failure recovery, the audit trail,
//      the same-origin check (http/same_origin.h), identity check for every
//      request; the "/admin" routes also the administrator check;
//      GET /admin/audit reads the trail (not registered without one); the
//      key console's routes (console.h) beside the administrator's;
//   6. listen on the address and serve until serving fails.  The store is
//      closed when serving ends.
//
// The user manager is reached through a UserRoleFn; the command wires it
// to the system API's QueryUserInfo (user-manager call without the calling
// user's metadata, on the request's context).
//
// Thread safety: a KeyService is started, served and stopped by its owner;
// Stop may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "http/context.h"
#include "keys/request.h"
#include "tandrel/settings.h"

namespace tandrel {

struct ServerOptions {
  std::string addr = ":8078";                                        // --addr
  std::string db_dir = std::string(paths::DefaultDBDir);             // --db
  // --audit: the audit trail's file.  Empty: no trail and no
  // GET /admin/audit (for measuring what the trail costs; the shipped
  // default always keeps one).
  std::string audit = std::string(paths::DefaultAuditFile);
  std::string authorized_keys = std::string(paths::ServiceAuthorizedKeys);
  // The service's standard output: access log entries and the listing's
  // "unmarshal error" lines, each call one or more whole lines.  Unset:
  // the process's standard output.  Called from several threads at once.
  std::function<void(std::string_view)> out;
};

// Makes sure a directory exists at `dir` (symbolic links followed): when it
// is missing or not a directory, creates it with its missing parents, mode
// 755, and returns the result of that ("mkdir PATH: Not a directory" when a
// regular file is in the way).
base::Status EnsureDir(const std::string& dir);

// Removes the temporary files that interrupted rewrites of the authorized
// keys file left (RemoveLeftoverTemporaries, whole_file.h) and reports on
// the process log each file removed and any failure; never fails.
void SweepLeftoverTemporaries(const std::string& authorized_keys);

// The identity check: "X-Qm-User-Id" and "X-Qm-Device-Id" must be present
// and not empty, else status only 401; their values are held under kUidKey
// and kDeviceIdKey.
http::HandlerFunc AuthMiddleware();

// The administrator check: asks `roles` for the user held under kUidKey.
// A failed call answers status only 500 carrying the call's error; a role
// other than kRoleAdmin answers status only 401.
http::HandlerFunc AdminMiddleware(UserRoleFn roles);

class KeyService {
 public:
  // Start-up steps 1 to 4 and the listener of step 5.  Returns the first
  // step's error.
  static base::Result<std::unique_ptr<KeyService>> Start(const ServerOptions& opts, UserRoleFn roles);

  ~KeyService();  // stops serving and closes the store

  // The port the service listens on (the one chosen for port 0).
  uint16_t port() const;

  // Serves on the calling thread until serving fails or Stop() is called,
  // then closes the store.  Returns the failure; none after Stop().
  base::Status Serve();

  // Makes Serve end: closes the listener and every connection and waits for
  // running handlers.
  void Stop();

  struct State;

 private:
  explicit KeyService(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Start, then Serve: returns the error that ended start-up or serving.
base::Status RunKeyService(const ServerOptions& opts, UserRoleFn roles);

// The options that the "server" command's flags --addr, --db and --audit
// give; the shipped paths otherwise.
ServerOptions ServerOptionsFromFlags(const cli::Command& cmd);

// The "server" command.
std::unique_ptr<cli::Command> server();

}  // namespace tandrel
