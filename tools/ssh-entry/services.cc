#include "services.h"

namespace sshentry {
namespace {

constexpr std::string_view kServices[] = {"server", "forward-rsync"};

// A flag that may own the next word: "--name" or "-x", without "=".
bool MayTakeValue(std::string_view w) {
  if (w.find('=') != std::string_view::npos) return false;
  return (w.starts_with("--") && w.size() > 2) || (w.size() == 2 && w[0] == '-');
}

std::string_view Service(std::string_view w) {
  for (std::string_view s : kServices) {
    if (w == s) return s;
  }
  return {};
}

}  // namespace

std::string_view ServiceNamed(const std::vector<std::string>& words) {
  bool after_flag = false;  // the word may be the value of the flag before it
  for (const std::string& w : words) {
    if (w == "--") break;
    if (!w.empty() && w[0] == '-') {
      after_flag = MayTakeValue(w);
      continue;
    }
    if (auto s = Service(w); !s.empty()) return s;
    if (!w.empty() && !after_flag) break;  // the command word, not a service
    after_flag = false;
  }
  return {};
}

}  // namespace sshentry
