// The report that the recovery middleware writes when a handler fails with an exception.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::frame {

// The whole report as written to standard error: two line feeds, ESC "[31m", the logger's
// date-and-time prefix, then "[Recovery] %s panic recovered:\n%s\n%s%s" (time as
// "YYYY/MM/DD - HH:MM:SS", description, stack, ESC "[0m"), or with `request_head` given (debug
// mode) "[Recovery] %s panic recovered:\n%s\n%s\n%s%s" with the head after the time; then a
// line feed. Pure.
std::string FormatRecoveryReport(std::chrono::system_clock::time_point now,
                                 std::string_view description, std::string_view stack,
                                 std::optional<std::string_view> request_head);

// What an exception says about itself: what() for a std::exception, else a fixed text. The
// stack part names the exception's type, since C++ keeps no trace of where it was thrown.
struct FailureText {
    std::string description;
    std::string stack;
};
FailureText DescribeException(const std::exception_ptr& failure);

} // namespace vorlan::frame
