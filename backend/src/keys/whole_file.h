// The crash-safe rewrite of a file.
//
// ReplaceFileContent never leaves a truncated or half-written file behind:
// it writes the new content to a temporary file in the same directory,
// syncs it, gives it the old file's permission bits and owner, renames it
// over the old file and syncs the directory.  A crash or a full disk leaves
// either the old content or the new one.  Where that cannot be done without
// changing what the file is, the content is rewritten in place instead (see
// ReplaceFileContent).
//
// The temporary file of FILE is ".FILE.tmp-" and six random ASCII letters
// or digits, beside FILE (beside the file a symbolic link leads to).  Its
// writer holds an exclusive flock(2) on it from its creation until it has
// been renamed or removed, so a temporary without that lock was left by a
// writer that died: RemoveLeftoverTemporaries removes exactly those.
//
// Thread safety: the functions touch no shared state; callers that rewrite
// one file from several threads serialise the read-and-rewrite themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandrel {

// Makes `content` the whole content of the file at `path`.  A symbolic link
// is followed: the file it leads to is replaced and the link stays.  A file
// that does not exist is created with permission bits 644 (octal).
//
// The rewrite is done in place (the file is overwritten from its start,
// then cut to the new length and synced) only where a rename cannot
// replace the file without changing what it is:
//  - the file has more than one hard link;
//  - the temporary file cannot be created for want of permission or on a
//    read-only directory (EACCES, EPERM, EROFS), as with a file bind-mounted
//    into a directory that is not writable;
//  - the old file's owner cannot be given to the temporary file (EPERM);
//  - the rename is refused because the file is a mount point (EBUSY, EXDEV).
base::Status ReplaceFileContent(const std::string& path, std::string_view content);

// Removes the temporary files that rewrites of `path` left when their
// process died: names of the form above, regular files, not locked by a
// writer.  Nothing else in the directory is touched, also not a directory
// or a symbolic link of such a name.  Appends the path of each removed file
// to `*removed` when given.  A missing directory is no error; any other
// failure to read the directory or to remove a leftover is returned after
// the rest has been swept.  Meant for the one owner of the file at its
// start (the key service, which holds its store): a writer of another
// process that has created its temporary but not yet locked it, a moment
// long, could lose its temporary and fail.
base::Status RemoveLeftoverTemporaries(const std::string& path, std::vector<std::string>* removed = nullptr);

}  // namespace tandrel
