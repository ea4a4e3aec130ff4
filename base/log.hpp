// The process-wide logger: no levels, one whole line per message, each prefixed with the local
// date and time. It writes to standard error until a program routes it elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/textfmt.hpp"

namespace vorlan::base {

// Receives one finished line (prefix, message, line feed) per call.
using LogSink = std::function<void(std::string_view whole_line)>;

// The line the logger writes for `message` at `when`: FormatLogPrefix(when), the message, and
// a line feed unless the message already ends with one. Pure; thread-safe.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Writes FormatLogLine(now, message) to the current sink with one call. Sink calls are
// serialised, so lines of concurrent threads never interleave; lines stamped within the same
// second by different threads may come out in either order. Thread-safe. A sink must not log
// itself (that would deadlock).
void LogLine(std::string_view message);

// LogLine(Sprintf(format, args...)). Thread-safe.
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
    LogLine(Sprintf(format, args...));
}

// Routes all later lines to `sink` and gives back the sink in force until now, so a caller
// can restore it. An empty function counts as the standard-error sink. Thread-safe: a line
// being written finishes on the old sink first.
LogSink SetLogSink(LogSink sink);

// Routes the logger back to standard error. Thread-safe.
void ResetLogSinkToStderr();

// Writes `text` to file descriptor 2 as it is, retrying after signals and partial writes; the
// default sink. Write errors are ignored, since there is nowhere left to report them.
// Thread-safe as far as write(2) is.
void WriteToStderr(std::string_view text);

// For tests: collects every line logged while it lives, then restores the previous sink.
// Its methods are thread-safe.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    // The whole lines (prefix and line feed included) captured so far.
    std::vector<std::string> Lines() const;

    // The lines with their date-and-time prefix and final line feed removed.
    std::vector<std::string> Messages() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

} // namespace vorlan::base
