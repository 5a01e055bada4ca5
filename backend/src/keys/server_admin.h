// serverAdmin: the administrator handlers of the key service.
//
//   GET    /admin/keys    listPublicKeys   the file's keys, then pending records
//   POST   /admin/add     addPublicKey     add a key to the file, record "grant"
//   DELETE /admin/del     delPublicKey     remove a key from the file and its record
//   POST   /admin/review  reviewPublicKey  grant a recorded key
//   POST   /admin/reject  rejectPublicKey  drop a record, file untouched
//
// The authorized keys file is the authority for what is granted: a listing
// deletes the "grant" records of keys that are no longer lines of the file.
// Failures are answered status only, the error recorded for the access log.
//
// Thread safety: handlers run in parallel; they share only the store and
// the file, whose changes authorized_keys.h orders.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "keys/server_store.h"

namespace tandrel {

class serverAdmin {
 public:
  // `out` receives the listing's "unmarshal error" lines (standard output).
  serverAdmin(RecordStore* db, std::string authorized_keys, std::function<void(std::string_view)> out);

  // Adds the five routes to `group` (the "/admin" group).
  void Register(http::RouterGroup& group);

  void listPublicKeys(http::RequestContext& c);
  void addPublicKey(http::RequestContext& c);
  void delPublicKey(http::RequestContext& c);
  void reviewPublicKey(http::RequestContext& c);
  void rejectPublicKey(http::RequestContext& c);

 private:
  RecordStore* db_;
  const std::string authorized_keys_;
  const std::function<void(std::string_view)> out_;
};

}  // namespace tandrel
