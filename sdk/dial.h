// Credentials and dialling of the system API connection.
//
// The system API is a gRPC service of the device, reached over a local Unix
// socket with TLS: the bridge presents its own client certificate, and the
// server's certificate chain is verified against the device's CA.
//
// Server name.  Over the socket the connection's authority is "localhost",
// and the server's certificate must be valid for that name (a DNS name or
// IP entry that matches "localhost") besides chaining to the CA.  Checking
// the chain alone would not do: the same CA signs client certificates too,
// the bridge's own among them, so any holder of such a certificate could
// pose as the system API.  The device's server certificate carries the
// name, since the connection always names "localhost".
//
// Thread safety: the functions keep no state; the returned credentials and
// channel are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "base/context.h"
#include "base/error.h"
#include "tandrel/settings.h"

namespace sdk {

// The environment variable that, when set and not empty, names the gRPC
// target to use instead of the socket, reached without transport security.
inline constexpr const char* kGatewayAddressEnv = "QRLAPP_API_GATEWAY_ADDRESS";

// The authority of the socket connection, and the name the server
// certificate is checked against.
inline constexpr std::string_view kSocketAuthority = "localhost";

// TLS client credentials for the system API, from three PEM files:
//  - `appCrt`: the client certificate chain (leaf first), `appKey`: its
//    private key (not encrypted).  Both must parse and the key must belong
//    to the leaf certificate; otherwise the loader's error.
//  - `caCrt`: read whole; every PEM certificate in it becomes a trusted
//    root.  A read failure is returned as is; a file that yields no
//    certificate is an error.
// Makes no connection and starts no gRPC machinery beyond the credentials
// object itself.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(const std::string& caCrt,
                                                                              const std::string& appKey,
                                                                              const std::string& appCrt);

// Opens the system API connection and blocks until it is ready or `ctx`
// ends (then the context's error, "context canceled" or "context deadline
// exceeded").  There is no dial timeout: failed attempts, refused TLS
// handshakes included, are retried with the transport's backoff for as long
// as the context lasts.
//
// With kGatewayAddressEnv set and not empty, its value is the target, over
// plain HTTP/2, and `cred` is not used; a target without a scheme is a host
// and port.  Otherwise `socketTarget` is dialled with `cred`, authority
// kSocketAuthority.
base::Result<std::shared_ptr<grpc::Channel>> dialConn(
    const base::Context& ctx, const std::shared_ptr<grpc::ChannelCredentials>& cred,
    std::string_view socketTarget = tandrel::paths::RuntimeSocketPath);

}  // namespace sdk
