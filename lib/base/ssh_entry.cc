#include "base/ssh_entry.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/file.h"

namespace base {

std::string ServiceRefusal(std::string_view service) {
  return fmt::format("tandrel-ssh-entry: {} is a service of the device and is not started over SSH\n", service);
}

void RefuseServiceStartedOverSsh(std::string_view service) {
  if (std::getenv(kSshEntryMark) == nullptr) return;
  WriteAll(2, ServiceRefusal(service));
  std::_Exit(1);
}

}  // namespace base
