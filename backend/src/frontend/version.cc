/*
 * Prints the build record. The version command passes the compiled-in strings to a renderer, which
 * by default quotes each value through JSONString, and writes the result to the command's output.
 * If rendering fails, plain text lines are written instead, and the command succeeds either way.
 */
#include "frontend/version.h"

#include "base/strings.h"
#include "frontend/buildinfo.h"

namespace tandrel {

BuildRecord CompiledBuildRecord() { return {qarBuild, qarBuildDate, qarVersion}; }

std::string JSONString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    // The size test separates an invalid byte from a validly encoded character of the same value,
    // which is longer and is copied as is. Only one byte is skipped, so decoding resumes at the
    // next.
    if (r.value == base::kRuneError && r.size == 1) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, r.size);
    // Advances before the switch, because each "continue" there goes straight to the next round of
    // the loop.
    s.remove_prefix(r.size);
    switch (r.value) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (r.value < 0x20 || r.value == '<' || r.value == '>' || r.value == '&') {
      out += "\\u00";
      out += kHex[r.value >> 4];
      out += kHex[r.value & 15];
      continue;
    }
    out += bytes;
  }
  out += "\"";
  return out;
}

base::Result<std::string> RenderVersionJSON(const BuildRecord& r) {
  return "{\n    \"commit\": " + JSONString(r.commit) + ",\n    \"date\": " + JSONString(r.date) +
         ",\n    \"version\": " + JSONString(r.version) + "\n}\n";
}

void WriteVersion(const std::function<void(std::string_view)>& out, const BuildRecord& r,
                  const VersionRenderer& render) {
  base::Result<std::string> json = render(r);
  // RenderVersionJSON always yields text; the lines below serve a caller's renderer that can fail.
  if (json) {
    out(*json);
    return;
  }
  out("commit: " + r.commit + "\ndate: " + r.date + "\nversion: " + r.version + "\n");
}

std::unique_ptr<cli::Command> versionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "version";
  cmd->short_text = "print current version.";
  cmd->long_text = "print tandrel build time and git commit hash.";
  cmd->run = [](cli::Command& self, const std::vector<std::string>&) -> base::Status {
    WriteVersion(self.IO().out, CompiledBuildRecord());
    return base::OK();
  };
  return cmd;
}

}  // namespace tandrel
