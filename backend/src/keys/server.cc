#include "keys/server.h"
#include "base/file.h"
#include "base/logger.h"
#include "base/ssh_entry.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>

#include "http/middleware.h"
#include "http/router.h"
#include "http/same_origin.h"
#include "http/server.h"
#include "sdk/gateway.h"
#include "keys/audit_log.h"
#include "keys/console.h"
#include "keys/server_admin.h"
#include "keys/server_audit.h"
#include "keys/server_normal.h"
#include "keys/server_store.h"
#include "keys/whole_file.h"

namespace tandrel {
namespace {

base::Status MkdirAll(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::OK();
    return base::Fail(fmt::format("mkdir {}: {}", path, base::ErrnoText(ENOTDIR)));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::OK();  // made meanwhile
    return base::Fail(fmt::format("mkdir {}: {}", path, base::ErrnoText(err)));
  }
  return base::OK();
}

}  // namespace

void SweepLeftoverTemporaries(const std::string& authorized_keys) {
  std::vector<std::string> removed;
  auto st = RemoveLeftoverTemporaries(authorized_keys, &removed);
  for (const auto& path : removed) base::Logf("removed {}, left by an interrupted rewrite", path);
  if (!st) base::Logf("cannot remove what interrupted rewrites left: {}", st.error().text());
}

base::Status EnsureDir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::OK();
  return MkdirAll(dir);
}

http::HandlerFunc AuthMiddleware() {
  return [](http::RequestContext& c) {
    const std::string_view uid = c.Header("X-Qm-User-Id");
    const std::string_view device = c.Header("X-Qm-Device-Id");
    if (uid.empty() || device.empty()) {
      c.AbortWithStatus(401);
      return;
    }
    c.Set(std::string(kUidKey), std::string(uid));
    c.Set(std::string(kDeviceIdKey), std::string(device));
  };
}

http::HandlerFunc AdminMiddleware(UserRoleFn roles) {
  return [roles = std::move(roles)](http::RequestContext& c) {
    auto role = roles(c.Context(), c.GetString(kUidKey));
    if (!role) {
      c.AbortWithError(500, role.error());
      return;
    }
    if (*role != kRoleAdmin) c.AbortWithStatus(401);
  };
}

struct KeyService::State {
  std::unique_ptr<RecordStore> db;
  std::unique_ptr<AuditLog> audit;  // none when disabled
  std::unique_ptr<serverAdmin> admin;
  std::unique_ptr<serverNormal> normal;
  http::Engine engine;
  std::unique_ptr<http::Server> server;  // declared last: stops first
};

base::Result<std::unique_ptr<KeyService>> KeyService::Start(const ServerOptions& opts, UserRoleFn roles) {
  auto state = std::make_unique<State>();
  if (auto st = EnsureDir(opts.db_dir); !st) return base::Fail(st.error());
  auto db = RecordStore::Open(opts.db_dir);
  if (!db) return base::Fail(db.error());
  state->db = std::move(*db);
  SweepLeftoverTemporaries(opts.authorized_keys);
  if (!opts.audit.empty()) {
    const size_t slash = opts.audit.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto st = EnsureDir(opts.audit.substr(0, slash)); !st) return base::Fail(st.error());
    }
    auto audit = AuditLog::Open(opts.audit);
    if (!audit) return base::Fail(audit.error());
    state->audit = std::move(*audit);
  }

  std::function<void(std::string_view)> out = opts.out ? opts.out : base::WriteStdout;
  state->engine.Use(http::AccessLogger(out));
  state->engine.Use(http::Recovery());
  if (state->audit) state->engine.Use(AuditTrail(state->audit.get()));
  // The administrator's listings are refused to other sites too: the
  // audit's answer may take megabytes, and the key listing tidies the
  // store as it goes.  The console's page and files are not: a link or a
  // bookmark must open it from anywhere.
  state->engine.Use(http::SameOrigin({"/admin/keys", "/admin/audit"}));
  state->engine.Use(AuthMiddleware());

  state->admin = std::make_unique<serverAdmin>(state->db.get(), opts.authorized_keys, out);
  http::RouterGroup admin = state->engine.Group("/admin", {AdminMiddleware(roles)});
  state->admin->Register(admin);
  if (state->audit) admin.GET("/audit", AuditListing(state->audit.get()));
  RegisterConsole(state->engine, AdminMiddleware(roles));

  state->normal = std::make_unique<serverNormal>(state->db.get(), roles, opts.authorized_keys);
  http::RouterGroup normal = state->engine.Group("/normal");
  state->normal->Register(normal);

  // Large blocks (request bodies, the keys that handlers decode from them,
  // listings) are mapped for themselves and go back to the system when
  // freed.  With glibc's sliding threshold they would settle in the
  // arenas of the handler threads, and resident memory would grow to the
  // worst mix of those arenas instead of following what is in use.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  http::ServerLimits limits;
  // A handler holds a few copies of a body it reads (the decoded key, its
  // audit record): room for 16 bodies of 1 MiB keeps a burst of them well
  // within the service's memory.
  limits.max_bodies_held = 16 * 1024 * 1024;
  auto server = http::Server::Listen(opts.addr, &state->engine, limits);
  if (!server) return base::Fail(server.error());  // the store closes with `state`
  state->server = std::move(*server);
  out(fmt::format("key service listening on {} (port {})\n", opts.addr, state->server->port()));
  return std::unique_ptr<KeyService>(new KeyService(std::move(state)));
}

KeyService::KeyService(std::unique_ptr<State> state) : state_(std::move(state)) {}

KeyService::~KeyService() { Stop(); }

uint16_t KeyService::port() const { return state_->server->port(); }

base::Status KeyService::Serve() {
  auto st = state_->server->Serve();
  (void)state_->db->Close();
  return st;
}

void KeyService::Stop() { state_->server->Shutdown(); }

base::Status RunKeyService(const ServerOptions& opts, UserRoleFn roles) {
  auto service = KeyService::Start(opts, std::move(roles));
  if (!service) return base::Fail(service.error());
  return (*service)->Serve();
}

ServerOptions ServerOptionsFromFlags(const cli::Command& cmd) {
  ServerOptions opts;
  opts.addr = cmd.Flags().GetString("addr");
  opts.db_dir = cmd.Flags().GetString("db");
  opts.audit = cmd.Flags().GetString("audit");
  return opts;
}

std::unique_ptr<cli::Command> server() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "server";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->Flags().String("addr", 0, ":8078", "server listen addr");
  cmd->Flags().String("db", 0, std::string(paths::DefaultDBDir), "database dir");
  cmd->Flags().String("audit", 0, std::string(paths::DefaultAuditFile), "audit trail file");
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) -> base::Status {
    base::RefuseServiceStartedOverSsh("server");
    // The gateway first: until the system API answers, nothing else is
    // created and the service does not listen.
    auto gw = sdk::NewAPIGateway(base::Context::Background());
    if (!gw) return base::Fail(gw.error());
    std::shared_ptr<sdk::APIGateway> gateway = std::move(*gw);
    // Roles are asked on the request's own context, without the calling
    // user's metadata, on every request.
    UserRoleFn roles = [gateway](const base::Context& ctx, const std::string& uid) -> base::Result<int> {
      sdk::common::UserID req;
      req.set_uid(uid);
      auto info = gateway->Users.QueryUserInfo(ctx.WithOutgoing({}), req);
      if (!info) return base::Fail(info.error());
      return static_cast<int>(info->role());
    };
    return RunKeyService(ServerOptionsFromFlags(c), std::move(roles));
  };
  return cmd;
}

}  // namespace tandrel
