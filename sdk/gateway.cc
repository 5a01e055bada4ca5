/*
 * Builds a gateway in three steps: credentials from the certificate paths, a channel dialled with
 * them, then the service clients over that channel. Either of the first two steps can end the call
 * early with its error, so a caller gets a complete gateway or none. The overload without paths
 * runs the same steps with a default GatewayPaths.
 */
#include "sdk/gateway.h"

#include "sdk/dial.h"

namespace sdk {

base::Result<std::shared_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx) {
  return NewAPIGateway(ctx, GatewayPaths{});
}

base::Result<std::shared_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx, const GatewayPaths& paths) {
  auto cred = BuildClientCredOption(paths.ca_crt, paths.app_key, paths.app_crt);
  if (!cred) return std::unexpected(cred.error());
  auto conn = dialConn(ctx, *cred, paths.socket_target);
  if (!conn) return std::unexpected(conn.error());
  const std::shared_ptr<grpc::Channel>& c = *conn;
  // Designated initialisers must follow the order of APIGateway's fields. The clients have no
  // default constructor, so leaving one out does not compile.
  return std::make_shared<APIGateway>(APIGateway{
      .conn = c,
      .cred = *cred,
      .Box = ServiceHandle(c, "cloud.quorrel.apis.common.BoxService"),
      .Users = UserManagerClient(c),
      .Devices = ServiceHandle(c, "cloud.quorrel.apis.common.EndDeviceService"),
      .Permisions = ServiceHandle(c, "cloud.quorrel.apis.common.PermissionManager"),
      .PeripheralDevice = ServiceHandle(c, "cloud.quorrel.apis.common.PeripheralDeviceService"),
      .FileTransfer = ServiceHandle(c, "cloud.quorrel.apis.common.FileTransferService"),
      .PkgManager = PkgManagerClient(c),
      .AccessControler = ServiceHandle(c, "cloud.quorrel.apis.sys.AccessControlerService"),
      .Btrfs = ServiceHandle(c, "cloud.quorrel.apis.sys.BtrfsUtil"),
      .DirMonitor = ServiceHandle(c, "cloud.quorrel.apis.sys.DirMonitor"),
      .Message = ServiceHandle(c, "cloud.quorrel.apis.common.MessageService"),
      .TvOS = ServiceHandle(c, "cloud.quorrel.apis.sys.TvOS"),
      .Version = ServiceHandle(c, "cloud.quorrel.apis.sys.VersionInfoService"),
  });
}

}  // namespace sdk
