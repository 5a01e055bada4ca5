// Certificates for the emulated device and the bridge.
//
// MakeCertificates writes, in one directory:
//   box.crt, box.key        the device's CA (self-signed)
//   server.crt, server.key  the system API's server certificate, signed by
//                           the CA, for the name `server_name` (subject CN
//                           and DNS subject alternative name)
//   app.crt, app.key        the bridge's client certificate, signed by the CA
// Keys are EC P-256 in PEM (PKCS#8), files mode 0600; certificates are PEM,
// mode 0644.  Every run makes a new CA, so two directories hold two
// unrelated sets.
//
// Thread safety: none needed; call from one thread.
#pragma once

#include <string>

#include "base/error.h"

namespace emulator {

struct CertOptions {
  std::string server_name = "localhost";
  int days = 3650;
};

base::Status MakeCertificates(const std::string& dir, const CertOptions& options);

}  // namespace emulator
