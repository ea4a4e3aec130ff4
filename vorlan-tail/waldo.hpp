// The waldo file: the position just past the last line dealt with, kept as a position text
// such as "{18446 0}" so that a restart resumes there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::tail {

// The content written when there is no usable waldo file: the start of the followed file.
inline constexpr std::string_view kStartPositionText = "{0 0}";

// "{<offset> <whence>}" in decimal, nothing after the brace. Pure.
std::string PositionText(std::int64_t offset, int whence);

// What the content of a waldo file of 3 bytes or more says.
struct WaldoContent {
    std::int64_t offset = 0;
    std::string first_piece; // the text parsed as the offset
};

// Parses `content`: the first byte is skipped unexamined, the rest is cut at the first blank,
// and that piece must be an optional sign and decimal digits within the signed 64-bit range;
// what follows it is not looked at. Errors, as the exact fatal messages: 1 or 2 bytes give
// "Waldo file is corrupt (too short): %q\n"; a bad piece gives "Waldo file has invalid position
// %q: %s\n" with "invalid syntax" or "value out of range". Empty content is not valid here
// (the caller treats it separately). Pure.
base::Result<WaldoContent> ParseWaldo(std::string_view content);

// The start offset at start-up, from the waldo file at `waldo_file`:
// - unreadable for any reason (missing, a directory, ...): the file is replaced by "{0 0}"
//   (mode 0600, atomically) and the offset is 0; a failed write gives the fatal message
//   "Can't write to waldo file %s. (%s)";
// - empty: 0, the file left as it is;
// - otherwise ParseWaldo's offset or its error. With `debug`, a parsed file also logs
//   "| Tail File: %s", "| Data: %s", "| Waldo Split: %s" and "| Pre-Position: %v".
// Logs through the process logger. Thread-safe for distinct paths.
base::Result<std::int64_t> ReadWaldo(const std::string& waldo_file, const std::string& tail_file,
                                     bool debug);

// Replaces the waldo file's whole content with `position_text`, atomically (a crash leaves the
// old content or the new, never a torn file that would stop every later start), mode 0600.
// The error is the system's reason. Thread-safe for distinct paths.
base::Result<void> WriteWaldo(const std::string& waldo_file, std::string_view position_text);

} // namespace vorlan::tail
