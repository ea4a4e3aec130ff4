#include "base/log.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>
#include <utility>

namespace vorlan::base {
namespace {

// "YYYY/MM/DD HH:MM:SS ".
constexpr std::size_t kLogPrefixLength = 20;

struct LoggerState {
    // Shared by the writes to standard error that are atomic anyway, exclusive otherwise.
    std::shared_mutex mutex;
    LogSink sink;
    bool to_stderr = true; // `sink` is stderrSink()
};

LogSink stderrSink() {
    return [](std::string_view whole_line) { WriteToStderr(whole_line); };
}

// Never destroyed, so that code running during static destruction can still log.
LoggerState& loggerState() {
    static auto* const state = new LoggerState{{}, stderrSink(), true};
    return *state;
}

} // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
    std::string line = FormatLogPrefix(when);
    line.append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

void LogLine(std::string_view message) {
    // The line is built before taking the lock, so concurrent loggers queue only for the write
    // itself. The local-time conversion takes a process-wide lock inside the C library, so each
    // thread reuses its prefix while the second has not changed.
    thread_local std::chrono::sys_seconds cached_second{};
    thread_local std::string cached_prefix;
    const auto now = std::chrono::system_clock::now();
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (cached_prefix.empty() || second != cached_second) {
        cached_prefix = FormatLogPrefix(now);
        cached_second = second;
    }
    std::string line;
    line.reserve(cached_prefix.size() + message.size() + 1);
    line.append(cached_prefix).append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    LoggerState& state = loggerState();
    if (line.size() <= PIPE_BUF) {
        // One write() of at most PIPE_BUF bytes reaches a pipe whole, and a file (each write
        // takes its own stretch of the file) as well; so the busy threads of a server need not
        // queue for each other here.
        const std::shared_lock lock(state.mutex);
        if (state.to_stderr) {
            WriteToStderr(line);
            return;
        }
    }
    const std::unique_lock lock(state.mutex);
    state.sink(line);
}

LogSink SetLogSink(LogSink sink) {
    const bool default_sink = !sink;
    if (default_sink) {
        sink = stderrSink();
    }
    LoggerState& state = loggerState();
    const std::unique_lock lock(state.mutex);
    state.to_stderr = default_sink;
    return std::exchange(state.sink, std::move(sink));
}

void ResetLogSinkToStderr() {
    SetLogSink({});
}

void WriteToStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

ScopedLogCapture::ScopedLogCapture() {
    previous_ = SetLogSink([this](std::string_view whole_line) {
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(whole_line);
    });
}

ScopedLogCapture::~ScopedLogCapture() {
    SetLogSink(std::move(previous_));
}

std::vector<std::string> ScopedLogCapture::Lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> ScopedLogCapture::Messages() const {
    std::vector<std::string> messages = Lines();
    for (std::string& message : messages) {
        message.erase(0, std::min(kLogPrefixLength, message.size()));
        if (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
    }
    return messages;
}

} // namespace vorlan::base
