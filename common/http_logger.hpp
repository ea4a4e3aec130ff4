// The request-log lines of HTTP_Logger, in the two forms the proxies use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorlan::frame {

enum class RequestLogForm {
    kAfterChain, // "[time] METHOD path client status duration", once the chain has finished
    kOnArrival,  // "[time] METHOD path client", before any later handler runs
};

// "[%s] %s %s %s %d %s": start time (local, RFC 3339 to the second), method, decoded path,
// client address, status, elapsed time as duration text. Pure; thread-safe.
std::string FormatRequestLogAfterChain(std::chrono::system_clock::time_point start,
                                       std::string_view method, std::string_view path,
                                       std::string_view client, int status,
                                       std::chrono::nanoseconds elapsed);

// "[%s] %s %s %s": arrival time, method, decoded path, client address. Pure; thread-safe.
std::string FormatRequestLogOnArrival(std::chrono::system_clock::time_point now,
                                      std::string_view method, std::string_view path,
                                      std::string_view client);

} // namespace vorlan::frame
