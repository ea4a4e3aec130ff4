/*
 * Formats one request's access-log entry as a fixed-width text line and writes it to standard
 * output. FormatAccessEntry takes colour codes from the three colour functions, or empty pieces
 * when colours are off. It pads each column to a width counted in characters, then adds the quoted
 * path and one line per error. StdoutWantsColours gives callers the colour choice, and
 * WriteToStdout sends the finished text.
 */
#include "common/access_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "base/textfmt.hpp"

namespace vorlan::frame {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kReset = "\x1b[0m";

// Counts UTF-8 characters by counting every byte that is not a continuation byte (10xxxxxx); e.g.
// "µs" is three bytes but two characters.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// Text longer than `width` is appended whole and never cut, so a wide value shifts the rest of the
// line.
void appendRight(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t length = characterCount(text);
    if (length < width) {
        out.append(width - length, ' ');
    }
    out.append(text);
}

void appendLeft(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    const std::size_t length = characterCount(text);
    if (length < width) {
        out.append(width - length, ' ');
    }
}

// Drops the remainder below `unit`, e.g. 1234567 ns with a unit of 10 µs gives 1230000 ns.
nanoseconds truncated(nanoseconds value, nanoseconds unit) {
    return value - value % unit;
}

} // namespace

// Bands are tested from the largest down, so each value takes the coarsest unit it qualifies for:
// 1.234567 s exceeds a second but not a minute and becomes 1.23 s. Exactly a millisecond or less
// comes back unchanged.
nanoseconds RoundLatency(nanoseconds latency) {
    if (latency > std::chrono::minutes(1)) {
        return truncated(latency, seconds(10));
    }
    if (latency > seconds(1)) {
        return truncated(latency, milliseconds(10));
    }
    if (latency > milliseconds(1)) {
        return truncated(latency, std::chrono::microseconds(10));
    }
    return latency;
}

// 1xx shares its code with 3xx; 5xx and any value outside 100–499, such as 0, fall through to the
// last code.
std::string_view StatusColour(int status) {
    if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) {
        return "\x1b[90;47m";
    }
    if (status >= 200 && status < 300) {
        return "\x1b[97;42m";
    }
    if (status >= 400 && status < 500) {
        return "\x1b[90;43m";
    }
    return "\x1b[97;41m";
}

// Matching is exact and case-sensitive; any other method gets the reset code and prints
// uncoloured.
std::string_view MethodColour(std::string_view method) {
    if (method == "GET") {
        return "\x1b[97;44m";
    }
    if (method == "POST") {
        return "\x1b[97;46m";
    }
    if (method == "PUT") {
        return "\x1b[90;43m";
    }
    if (method == "DELETE") {
        return "\x1b[97;41m";
    }
    if (method == "PATCH") {
        return "\x1b[97;42m";
    }
    if (method == "HEAD") {
        return "\x1b[97;45m";
    }
    if (method == "OPTIONS") {
        return "\x1b[90;47m";
    }
    return kReset;
}

// Each bound is exclusive and checked in rising order, so exactly 100 ms already takes the second
// code.
std::string_view LatencyColour(nanoseconds latency) {
    if (latency < milliseconds(100)) {
        return "\x1b[90;47m";
    }
    if (latency < milliseconds(200)) {
        return "\x1b[97;42m";
    }
    if (latency < milliseconds(300)) {
        return "\x1b[97;46m";
    }
    if (latency < milliseconds(500)) {
        return "\x1b[97;44m";
    }
    if (latency < seconds(1)) {
        return "\x1b[90;43m";
    }
    if (latency < seconds(2)) {
        return "\x1b[97;45m";
    }
    return "\x1b[97;41m";
}

std::string FormatAccessEntry(const AccessEntry& entry, bool colours) {
    const std::string_view status_colour = colours ? StatusColour(entry.status) : "";
    const std::string_view latency_colour = colours ? LatencyColour(entry.latency) : "";
    const std::string_view method_colour = colours ? MethodColour(entry.method) : "";
    const std::string_view reset = colours ? kReset : "";

    std::string path(entry.path);
    if (!entry.raw_query.empty()) {
        path.push_back('?');
        path.append(entry.raw_query);
    }

    std::string out;
    out.reserve(128 + path.size());
    out.append(kAccessLogTag);
    out.push_back(' ');
    out.append(base::FormatAccessTime(entry.end));
    out.append(" |");
    out.append(status_colour);
    out.push_back(' ');
    appendRight(out, std::to_string(entry.status), 3);
    out.push_back(' ');
    out.append(reset);
    out.append("|");
    out.append(latency_colour);
    out.push_back(' ');
    appendRight(out, base::FormatDuration(RoundLatency(entry.latency)), 8);
    out.push_back(' ');
    out.append(reset);
    out.append("| ");
    // Fifteen characters is the length of the longest dotted IPv4 address; longer clients widen
    // the column.
    appendRight(out, entry.client, 15);
    out.append(" |");
    out.append(method_colour);
    out.push_back(' ');
    appendLeft(out, entry.method, 7);
    out.push_back(' ');
    out.append(reset);
    out.push_back(' ');
    out.append(base::Quote(path));
    out.push_back('\n');
    for (std::size_t i = 0; i < entry.errors.size(); ++i) {
        out.append(base::Sprintf("Error #%02d: %s\n", i + 1, entry.errors[i]));
    }
    return out;
}

// Only the exact TERM value "dumb" disables colours, and an unset TERM does not; isatty gives 1
// only for a terminal, so pipes and files get plain text.
bool StdoutWantsColours() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, nothing sets the environment
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") {
        return false;
    }
    return ::isatty(STDOUT_FILENO) == 1;
}

// A short write leaves the rest in `text` for the next pass; EINTR repeats the call, while any
// other error or a zero return stops with the rest unwritten.
void WriteToStdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace vorlan::frame
