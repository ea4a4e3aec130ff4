// The framework's access-log line on standard output, as the client-logging proxy writes it
// after every request that ran the chain.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace vorlan::frame {

// The tag that names our HTTP framework at the start of every access-log line.
inline constexpr std::string_view kAccessLogTag = "[VORLAN-HTTP]";

struct AccessEntry {
    std::chrono::system_clock::time_point end; // when the chain finished
    int status = 0;
    std::chrono::nanoseconds latency{0};
    std::string_view client;
    std::string_view method;
    std::string_view path;      // decoded
    std::string_view raw_query; // shown after "?" when not empty
    std::span<const std::string> errors;
};

// The latency as shown: above a minute cut to a multiple of 10 s, above a second to 10 ms,
// above a millisecond to 10 µs. Pure.
std::chrono::nanoseconds RoundLatency(std::chrono::nanoseconds latency);

// The colour codes of the pieces (ESC "[..m"), chosen from the unrounded values. Pure.
std::string_view StatusColour(int status);
std::string_view MethodColour(std::string_view method);
std::string_view LatencyColour(std::chrono::nanoseconds latency);

// One whole entry: the line with its line feed, then "Error #%02d: %s\n" per recorded error.
// Without colours every colour and reset piece is empty. Widths count characters. Pure.
std::string FormatAccessEntry(const AccessEntry& entry, bool colours);

// Whether standard output is a terminal and TERM is not "dumb"; read once per call.
bool StdoutWantsColours();

// Writes `text` to file descriptor 1 as it is, in as few calls as the system allows, retrying
// after signals; errors are ignored. Thread-safe as far as write(2) is.
void WriteToStdout(std::string_view text);

} // namespace vorlan::frame
