/*
 * Splits passwd-format text into entries whose id fields stay text, and converts such a field with
 * ParseId, which fails with a message quoting the value.
 */
#include "base/passwd.hpp"

#include <charconv>
#include <limits>

namespace vorlan::base {

std::vector<PasswdEntry> ParsePasswd(std::string_view content) {
    std::vector<PasswdEntry> entries;
    while (!content.empty()) {
        const auto eol = content.find('\n');
        std::string_view line = content.substr(0, eol);
        // The last line is read even without a final line feed, and an empty remainder ends the
        // loop.
        content = eol == std::string_view::npos ? std::string_view{} : content.substr(eol + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string_view> fields;
        // Every colon splits and empty fields are kept, so "root::0" yields three fields with uid
        // "0".
        while (true) {
            const auto colon = line.find(':');
            fields.push_back(line.substr(0, colon));
            if (colon == std::string_view::npos) {
                break;
            }
            line.remove_prefix(colon + 1);
        }
        if (fields.size() < 3) {
            continue;
        }
        PasswdEntry entry;
        entry.name = fields[0];
        entry.uid = fields[2];
        entry.gid = fields.size() > 3 ? std::string(fields[3]) : std::string();
        entry.home = fields.size() > 5 ? std::string(fields[5]) : std::string();
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<unsigned> ParseId(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    // Only ASCII digits pass, so an empty text, a sign or a space fails; a number too large for
    // unsigned makes from_chars report an error.
    const bool digits_only =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (!digits_only || ec != std::errc() || ptr != end ||
        value > std::numeric_limits<unsigned>::max()) {
        return Fail("invalid id \"" + std::string(text) + "\": not a decimal number in range");
    }
    return value;
}

} // namespace vorlan::base
