/*
 * Picks which log lines are shipped and builds the JSON object posted for each, with "log" always
 * before "host".
 */
#include "vorlan-tail/record.hpp"

#include "base/json.hpp"

namespace vorlan::tail {

bool IsSshdLine(std::string_view line) {
    return line.find("sshd") != std::string_view::npos &&
           line.find(" audit[") == std::string_view::npos &&
           line.find(" audit:") == std::string_view::npos;
}

std::string EncodeRecord(std::string_view text, std::string_view host) {
    std::string out = "{";
    if (!text.empty()) {
        out += "\"log\":";
        base::AppendJsonString(out, text, base::JsonEscapes::kRecord);
    }
    if (!host.empty()) {
        // A comma only follows a written log member: empty text gives {"host":...}, and both empty
        // give {}.
        if (!text.empty()) {
            out += ',';
        }
        out += "\"host\":";
        base::AppendJsonString(out, host, base::JsonEscapes::kRecord);
    }
    out += '}';
    return out;
}

} // namespace vorlan::tail
