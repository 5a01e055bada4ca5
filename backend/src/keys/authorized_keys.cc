/*
 * Edits a line-based key file by reading it whole, comparing views of its lines, and handing a
 * complete new text to ReplaceFileContent. Both edits check the key first, then hold one
 * process-wide mutex from the read through the replacement. An edit with nothing to change returns
 * before writing.
 */
#include "keys/authorized_keys.h"
#include "base/file.h"

#include <mutex>

#include "base/strings.h"
#include "keys/whole_file.h"
#include "sshkey/key_line.h"

namespace tandrel {
namespace {

// Orders every read-and-rewrite of the service's file within the process.
std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The views point into the caller's buffer, which must outlive them. A final line feed starts no
// extra line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return lines;
}

bool IsValidServiceKey(std::string_view key) {
  return key.size() >= 4 && key.starts_with("ssh-") && base::Trim(key).find('\n') == std::string_view::npos;
}

base::Status addPublicKeyToAuthorized(std::string_view key, const std::string& path) {
  if (!IsValidServiceKey(key) || sshkey::HasControlBytes(base::Trim(key))) {
    return base::Fail(std::string(kInvalidPublicKey));
  }
  std::lock_guard<std::mutex> lock(FileMutex());
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(content.error());
  const std::string_view want = base::Trim(key);
  for (std::string_view line : SplitLines(*content)) {
    if (base::Trim(line) == want) return base::OK();
  }
  std::string next = std::move(*content);
  // Added even after a final line feed: "a\n" plus "k" becomes "a\n\nk\n". A later removal that
  // rewrites the file drops the blank line.
  next += '\n';
  next += key;
  next += '\n';
  return ReplaceFileContent(path, next);
}

base::Status delPublicKeyFromAuthorized(std::string_view key, const std::string& path) {
  if (!IsValidServiceKey(key)) return base::Fail(std::string(kInvalidPublicKey));
  std::lock_guard<std::mutex> lock(FileMutex());
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(content.error());
  const std::string_view want = base::Trim(key);
  bool found = false;
  std::string next;
  for (std::string_view line : SplitLines(*content)) {
    const std::string_view t = base::Trim(line);
    if (t.empty()) continue;
    if (t == want) {
      found = true;
      // The scan goes on, so duplicates of the key go too.
      continue;
    }
    next += t;
    next += '\n';
  }
  if (!found) return base::OK();
  return ReplaceFileContent(path, next);
}

base::Result<std::string> ReadAuthorizedKeys(const std::string& path) {
  // The mutex is not recursive: code already holding it must call base::ReadFile directly, as both
  // edits do.
  std::lock_guard<std::mutex> lock(FileMutex());
  return base::ReadFile(path);
}

}  // namespace tandrel
