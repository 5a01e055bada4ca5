// The "version" command: the build record as a JSON object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace tandrel {

struct BuildRecord {
  std::string commit;   // qarBuild
  std::string date;     // qarBuildDate
  std::string version;  // qarVersion
};

// The record compiled into this executable.
BuildRecord CompiledBuildRecord();

// A JSON string: double quotes; '"', '\\' and control characters escaped
// (\n, \r, \t, \b, \f short; others \u00XX); "<", ">", "&", U+2028 and
// U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029; bytes that are not
// valid UTF-8 as \ufffd.
std::string JSONString(std::string_view s);

// The object with members "commit", "date", "version" in that order, each
// on its own line indented by four blanks, braces on lines of their own, and
// one line feed after the closing brace.
base::Result<std::string> RenderVersionJSON(const BuildRecord& r);

using VersionRenderer = std::function<base::Result<std::string>(const BuildRecord&)>;

// Writes the rendered record to `out`; if it cannot be rendered, the three
// lines "commit: C", "date: D", "version: V".  Always succeeds.
void WriteVersion(const std::function<void(std::string_view)>& out, const BuildRecord& r,
                  const VersionRenderer& render = RenderVersionJSON);

// The "version" command.
std::unique_ptr<cli::Command> versionCommand();

}  // namespace tandrel
