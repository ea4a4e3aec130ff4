/*
 * Builds the text of each debug-mode diagnostic line, each starting with the same tag and ending
 * in a newline; the functions only return strings and leave printing to the caller.
 */
#include "common/debug_log.hpp"

#include "base/textfmt.hpp"

namespace vorlan::frame {
namespace {

// Prefix of every line built here; level markers such as [WARNING] or [ERROR] come after it.
constexpr std::string_view kTag = "[VORLAN-HTTP-debug] ";

} // namespace

std::string DebugModeWarning() {
    return std::string(kTag) +
           "[WARNING] Debug mode is on: the server prints its diagnostics on standard output. "
           "Set http_mode to \"release\" in production.\n";
}

std::string DebugRouteLine(std::string_view method, std::string_view path, std::string_view handler,
                           std::size_t handler_count) {
    return base::Sprintf("%sroute %s %s => %s (%d handlers in its chain)\n", kTag, method, path,
                         handler, handler_count);
}

std::string DebugTrustLine(const TrustedProxies& trusted) {
    // Tested before Empty, though a list that trusts every peer is never empty; a single /0 range
    // of one family does not count and falls through to the Describe line.
    if (trusted.TrustsEveryPeer()) {
        return std::string(kTag) +
               "[WARNING] Every peer is trusted as a proxy: any client can choose the address "
               "that X-Forwarded-For or X-Real-IP puts into the request log.\n";
    }
    if (trusted.Empty()) {
        return std::string(kTag) +
               "No peer is trusted as a proxy: the request log shows each connection's own "
               "address.\n";
    }
    return std::string(kTag) + "X-Forwarded-For and X-Real-IP are believed only from " +
           trusted.Describe() + ".\n";
}

std::string DebugListenLine(bool tls, std::string_view address) {
    return base::Sprintf("%sServing %s on %s\n", kTag, tls ? "HTTPS" : "HTTP", address);
}

std::string DebugErrorLine(std::string_view error) {
    return base::Sprintf("%s[ERROR] %s\n", kTag, error);
}

} // namespace vorlan::frame
