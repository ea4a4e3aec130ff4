// Whole-file reads and atomic whole-file replacement, for the cache files and the waldo file.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace vorlan::base {

// Reads the whole content of the file at `path`. Fails with the system's description of the
// error ("No such file or directory", "Permission denied", "Is a directory", ...), to which
// the caller adds its own context. Thread-safe.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at `path` with `content` so that a concurrent reader sees either the old
// content or the new, never part of either: the bytes go to a new temporary file in the same
// directory (created with `mode`, reduced by the umask), which is flushed to disk and renamed
// over `path`; the directory is then flushed too. The replaced file's mode and owner are not
// kept, and a symbolic link at `path` is replaced rather than followed. Needs write access to
// the directory. On failure nothing is left behind, `path` is unchanged, and the error is the
// system's description of what failed. Thread-safe; concurrent calls for one path leave the
// content of one of them.
Result<void> ReplaceFileAtomically(const std::string& path, std::string_view content,
                                   mode_t mode = 0600);

} // namespace vorlan::base
