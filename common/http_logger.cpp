/*
 * Formats the two request-log lines that HTTP_Logger writes. Both forms share a per-thread cache
 * of the local time stamp, kept to the second, so requests in the same second reuse one formatted
 * text.
 */
#include "common/http_logger.hpp"

#include "base/textfmt.hpp"

namespace vorlan::frame {
namespace {

// The time stamp changes once a second; converting it per request would take the C library's
// time-zone lock every time.
const std::string& timeText(std::chrono::system_clock::time_point when) {
    // Each thread keeps its own cache, so no lock is needed. It starts at the epoch.
    thread_local std::chrono::system_clock::time_point cached_second{};
    thread_local std::string cached_text;
    const auto second = std::chrono::floor<std::chrono::seconds>(when);
    // The empty check forces formatting on a thread's first call, even for a time at the epoch.
    // Example: 12:00:00.3 and then 12:00:00.9 floor to the same second, so the second call reuses
    // the text.
    if (second != cached_second || cached_text.empty()) {
        cached_text = base::FormatRfc3339Local(second);
        cached_second = second;
    }
    // The reference stays valid until the next call on the same thread, so callers use it at once.
    return cached_text;
}

} // namespace

std::string FormatRequestLogAfterChain(std::chrono::system_clock::time_point start,
                                       std::string_view method, std::string_view path,
                                       std::string_view client, int status,
                                       std::chrono::nanoseconds elapsed) {
    return base::Sprintf("[%s] %s %s %s %d %s", timeText(start), method, path, client, status,
                         base::FormatDuration(elapsed));
}

std::string FormatRequestLogOnArrival(std::chrono::system_clock::time_point now,
                                      std::string_view method, std::string_view path,
                                      std::string_view client) {
    return base::Sprintf("[%s] %s %s %s", timeText(now), method, path, client);
}

} // namespace vorlan::frame
