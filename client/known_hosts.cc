/*
 * Looks up and removes an alias's lines in a known_hosts file. Both entry points load the whole
 * text through ReadIfThere, walk it line by line as views into that one string, split lines with
 * Fields and match the first field with Names. Lookup stops at the first usable match; removal
 * gathers the lines to keep and replaces the file only when something was dropped.
 */
#include "client/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"

namespace client {
namespace {

// The fields are views into the line, so the text behind it must outlive them. Runs of blanks
// yield no empty field, which lets callers read f[0][0] once they know that a field exists.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Whether the comma-separated host field names `alias` exactly.
bool Names(std::string_view hosts, std::string_view alias) {
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    // Whole names are compared: in "a.b,c" the alias "c" matches and "a" does not.
    if (hosts.substr(0, comma) == alias) return true;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return false;
}

base::Result<std::optional<std::string>> ReadIfThere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "nothing recorded"; any other failure to open is reported.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  }
  auto text = base::ReadAll(fd, path);
  ::close(fd);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

base::Result<std::optional<std::string>> RecordedHostKey(const std::string& path, std::string_view alias) {
  auto text = ReadIfThere(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<std::string>();
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto f = Fields(line);
    // The size test must come first, because a blank line has no f[0].
    if (f.size() < 3 || f[0][0] == '#' || f[0][0] == '@') continue;
    if (Names(f[0], alias)) return std::optional<std::string>(std::string(f[1]) + " " + std::string(f[2]));
  }
  return std::optional<std::string>();
}

base::Status ForgetHostKey(const std::string& path, std::string_view alias) {
  auto text = ReadIfThere(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return base::OK();
  std::string kept;
  bool dropped = false;
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The line feed stays in the view, so kept lines are copied unchanged, including a last line
    // without one.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    auto f = Fields(line.substr(0, line.find('\n')));
    // Unlike the lookup, this asks for no key fields, so a cut-off line holding just the alias
    // goes too.
    if (!f.empty() && f[0][0] != '#' && f[0][0] != '@' && Names(f[0], alias)) {
      dropped = true;
      continue;
    }
    kept += line;
  }
  if (!dropped) return base::OK();
  return base::WriteFileAtomically(path, kept, 0600);
}

}  // namespace client
