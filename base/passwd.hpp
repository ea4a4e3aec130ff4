// Reading the local account file directly: the programs must ask /etc/passwd alone, never
// another name service, so the C library's look-ups (which follow nsswitch) are not used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorlan::base {

inline constexpr std::string_view kPasswdPath = "/etc/passwd";

// One entry as written; the id fields stay text so that callers decide how to report a
// malformed number.
struct PasswdEntry {
    std::string name;
    std::string uid;
    std::string gid;
    std::string home;
};

// Splits passwd-format content into entries. Blank lines, comment lines and lines with fewer
// than three fields are skipped. Pure function.
std::vector<PasswdEntry> ParsePasswd(std::string_view content);

// Parses a decimal id ("0" to "4294967295", digits only). Fails with a text naming the value.
Result<unsigned> ParseId(std::string_view text);

} // namespace vorlan::base
