// APIGateway: the bundle of system API service clients over one connection.
//
// The bridge calls only PkgManager and Users; the other eleven clients are
// handles that name their service and hold the shared connection, and have
// no methods.
//
// Thread safety: an APIGateway is immutable once built; its connection and
// clients are safe for concurrent calls from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "base/context.h"
#include "base/error.h"
#include "sdk/pkgm_client.h"
#include "sdk/users_client.h"
#include "tandrel/settings.h"

namespace sdk {

// A client of a service whose methods the bridge never calls.
class ServiceHandle {
 public:
  ServiceHandle(std::shared_ptr<grpc::Channel> channel, std::string service)
      : channel_(std::move(channel)), service_(std::move(service)) {}

  // The full service name, e.g. "cloud.quorrel.apis.sys.TvOS".
  const std::string& service() const { return service_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string service_;
};

struct APIGateway {
  std::shared_ptr<grpc::Channel> conn;           // shared by every client below
  std::shared_ptr<grpc::ChannelCredentials> cred;  // the TLS credentials built for the dial
  ServiceHandle Box;               // cloud.quorrel.apis.common.BoxService
  UserManagerClient Users;         // cloud.quorrel.apis.common.UserManager
  ServiceHandle Devices;           // cloud.quorrel.apis.common.EndDeviceService
  ServiceHandle Permisions;        // cloud.quorrel.apis.common.PermissionManager
  ServiceHandle PeripheralDevice;  // cloud.quorrel.apis.common.PeripheralDeviceService
  ServiceHandle FileTransfer;      // cloud.quorrel.apis.common.FileTransferService
  PkgManagerClient PkgManager;     // cloud.quorrel.apis.sys.PackageManager
  ServiceHandle AccessControler;   // cloud.quorrel.apis.sys.AccessControlerService
  ServiceHandle Btrfs;             // cloud.quorrel.apis.sys.BtrfsUtil
  ServiceHandle DirMonitor;        // cloud.quorrel.apis.sys.DirMonitor
  ServiceHandle Message;           // cloud.quorrel.apis.common.MessageService
  ServiceHandle TvOS;              // cloud.quorrel.apis.sys.TvOS
  ServiceHandle Version;           // cloud.quorrel.apis.sys.VersionInfoService
};

// Where the gateway finds its certificates and the socket.  The defaults
// are the device's fixed paths; tests point elsewhere.
struct GatewayPaths {
  std::string ca_crt = std::string(tandrel::paths::CAPath);
  std::string app_key = std::string(tandrel::paths::APPKeyPath);
  std::string app_crt = std::string(tandrel::paths::APPCertPath);
  std::string socket_target = std::string(tandrel::paths::RuntimeSocketPath);
};

// Loads the credentials (always first, also when the override address of
// sdk/dial.h is set, and their failures count the same), then dials and
// blocks until the connection is ready or `ctx` ends.  Errors are those of
// BuildClientCredOption and dialConn, unchanged.
base::Result<std::shared_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx);
base::Result<std::shared_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx, const GatewayPaths& paths);

}  // namespace sdk
