// Placeholder for the package-manager service client.
#pragma once

namespace sdk {
class PkgManagerClient {
 public:
  virtual ~PkgManagerClient() = default;
};
}  // namespace sdk
