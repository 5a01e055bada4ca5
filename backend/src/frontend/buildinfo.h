// The build record, fixed when the executable is built.
#pragma once

namespace tandrel {
extern const char* const qarBuild;      // source revision (commit hash)
extern const char* const qarVersion;    // version
extern const char* const qarBuildDate;  // e.g. 2025-05-09_09:53:28
}  // namespace tandrel
