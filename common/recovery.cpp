/*
 * Turns an escaped exception into the text of a recovery report. DescribeException rethrows the
 * stored exception to read what() and, through the C++ ABI, its type name. FormatRecoveryReport
 * then wraps that text with the time, the optional request head and escape sequences.
 */
#include "common/recovery.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "base/textfmt.hpp"

namespace vorlan::frame {
namespace {

std::string currentExceptionType() {
    // This reads the type of the exception being handled now, so it only gives a type when called
    // from inside a catch block, as DescribeException does.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return "unknown";
    }
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter. If demangling fails,
    // the raw name is used.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

} // namespace

std::string FormatRecoveryReport(std::chrono::system_clock::time_point now,
                                 std::string_view description, std::string_view stack,
                                 std::optional<std::string_view> request_head) {
    constexpr std::string_view kRed = "\x1b[31m";
    constexpr std::string_view kReset = "\x1b[0m";
    const std::string time = base::FormatAccessTime(now);
    // The two forms differ only by the request-head line after the time.
    std::string message = request_head
                              ? base::Sprintf("[Recovery] %s panic recovered:\n%s\n%s\n%s%s", time,
                                              *request_head, description, stack, kReset)
                              : base::Sprintf("[Recovery] %s panic recovered:\n%s\n%s%s", time,
                                              description, stack, kReset);
    std::string out = "\n\n";
    out.append(kRed);
    out.append(base::FormatLogPrefix(now));
    out.append(message);
    // The message ends with the reset sequence rather than a line feed, so one is appended.
    if (message.empty() || message.back() != '\n') {
        out.push_back('\n');
    }
    return out;
}

FailureText DescribeException(const std::exception_ptr& failure) {
    FailureText text;
    try {
        // Rethrowing brings back the exception's static type for the catch clauses. The pointer
        // must not be null, and Recovery only calls this with a caught exception.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text.description = e.what();
        text.stack = "exception of type " + currentExceptionType() + "\n";
    } catch (...) {
        text.description = "a non-standard exception";
        text.stack = "exception of type " + currentExceptionType() + "\n";
    }
    return text;
}

} // namespace vorlan::frame
