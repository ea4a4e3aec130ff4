// The access-log entry byte for byte: layout, widths, latency rounding and colours.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/textfmt.hpp"
#include "common/access_log.hpp"

namespace vorlan::frame {
namespace {

using namespace std::chrono_literals;

// A fixed end instant, shared by every entry and by stamp(), keeps the expected text independent
// of the clock.
const auto kEnd = std::chrono::system_clock::time_point(std::chrono::seconds(1797476645));

// The stamp comes from the same formatter the entry uses, so the cases fix only the text after it
// and not the time format.
std::string stamp() {
    return base::FormatAccessTime(kEnd);
}

TEST(FormatAccessEntry, PlainLayout) {
    struct Case {
        std::string name;
        int status;
        std::chrono::nanoseconds latency;
        std::string client;
        std::string method;
        std::string path;
        std::string query;
        std::vector<std::string> errors;
        // Cells are separated by "|" with a space on each side: status three wide, latency
        // right-aligned in eight, client right-aligned in fifteen, method left-aligned in seven,
        // then one more space and the quoted path.
        std::string want_after_stamp;
    };
    // Widths count characters, not bytes, so "  12.5µs" fills eight places although µ takes two
    // bytes in UTF-8. Values wider than their cell, such as the 21-character address or OPTIONSX,
    // push the line out. The latency shown is rounded first: 3723.5 s becomes 3720 s and prints as
    // 1h2m0s, and 1234567 ns becomes 1230 µs, printed as 1.23ms.
    const std::vector<Case> cases = {
        {"typical",
         200,
         1234567ns,
         "192.0.2.1",
         "POST",
         "/client-logging/api/v1/post",
         "",
         {},
         " | 200 |   1.23ms |       192.0.2.1 | POST     \"/client-logging/api/v1/post\"\n"},
        {"widths count characters",
         401,
         12500ns,
         "::1",
         "GET",
         "/x",
         "",
         {},
         " | 401 |   12.5\u00b5s |             ::1 | GET      \"/x\"\n"},
        {"long values are not cut",
         404,
         3723s + 500ms,
         "2001:db8:1234:5678::1",
         "OPTIONSX",
         "/",
         "",
         {},
         " | 404 |   1h2m0s | 2001:db8:1234:5678::1 | OPTIONSX  \"/\"\n"},
        {"query appended and quoted",
         200,
         850ns,
         "10.0.0.1",
         "GET",
         "/a \"b\"\\",
         "x=1",
         {},
         " | 200 |    850ns |        10.0.0.1 | GET      \"/a \\\"b\\\"\\\\?x=1\"\n"},
        {"unprintable path bytes escaped",
         200,
         0ns,
         "",
         "GET",
         std::string("/\x01\xff", 3),
         "",
         {},
         " | 200 |       0s |                 | GET      \"/\\x01\\xff\"\n"},
        {"errors listed",
         500,
         5ms,
         "10.0.0.1",
         "DELETE",
         "/e",
         "",
         {"first", "second"},
         " | 500 |      5ms |        10.0.0.1 | DELETE   \"/e\"\nError #01: first\n"
         "Error #02: second\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AccessEntry entry{kEnd,     c.status, c.latency, c.client,
                                c.method, c.path,   c.query,   c.errors};
        // With colours off the line is plain text. Quotes and backslashes in the path are escaped,
        // the query follows a '?' inside the quotes, bytes such as 0x01 and 0xff become lower-case
        // \xNN, and each error gets its own line numbered with two digits from 01.
        EXPECT_EQ(FormatAccessEntry(entry, false), "[VORLAN-HTTP] " + stamp() + c.want_after_stamp);
    }
}

TEST(FormatAccessEntry, ColouredLayout) {
    // With colours on, only the status, latency and method cells are wrapped in a colour sequence
    // and a reset; 150 ms falls in the band that starts at 100 ms.
    const AccessEntry entry{kEnd, 401, 150ms, "192.0.2.1", "GET", "/x", "", {}};
    EXPECT_EQ(FormatAccessEntry(entry, true),
              "[VORLAN-HTTP] " + stamp() +
                  " |\x1b[90;43m 401 \x1b[0m|\x1b[97;42m    150ms \x1b[0m|       192.0.2.1 "
                  "|\x1b[97;44m GET     \x1b[0m \"/x\"\n");
}

TEST(RoundLatency, Table) {
    // Bands go by the unrounded value: up to 1 ms exact, up to 1 s truncated to 10 µs, up to a
    // minute to 10 ms, beyond that to 10 s. Truncation never rounds up, so 61.999 s gives 60 s.
    const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> cases = {
        {999ns, 999ns},         {1ms, 1ms},       // not above a millisecond: exact
        {1ms + 9999ns, 1ms},                      // cut to 10 µs
        {1234567ns, 1230us},    {1s, 1s},         // not above a second: cut to 10 µs, stays
        {1s + 9999999ns, 1s},                     // cut to 10 ms
        {1500ms + 7ms, 1500ms}, {60s + 9ms, 60s}, // not above a minute: cut to 10 ms
        {61s + 999ms, 60s},                       // cut to 10 s
        {3723s + 500ms, 3720s},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(base::FormatDuration(input));
        EXPECT_EQ(RoundLatency(input), want);
    }
}

TEST(Colours, StatusMethodAndLatency) {
    // Statuses 200–299 get one sequence, 100–199 and 300–399 share another, and 400–499 get a
    // third; everything else, including 500 and the out-of-range 99, gets the fourth.
    const std::vector<std::pair<int, std::string>> statuses = {
        {100, "\x1b[90;47m"}, {199, "\x1b[90;47m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"},
        {301, "\x1b[90;47m"}, {399, "\x1b[90;47m"}, {400, "\x1b[90;43m"}, {499, "\x1b[90;43m"},
        {500, "\x1b[97;41m"}, {99, "\x1b[97;41m"},
    };
    for (const auto& [status, want] : statuses) {
        SCOPED_TRACE(status);
        EXPECT_EQ(StatusColour(status), want);
    }
    // Only exact upper-case names are coloured; lower-case get and CONNECT fall back to the reset
    // sequence.
    const std::vector<std::pair<std::string, std::string>> methods = {
        {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
        {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
        {"OPTIONS", "\x1b[90;47m"}, {"get", "\x1b[0m"},       {"CONNECT", "\x1b[0m"},
    };
    for (const auto& [method, want] : methods) {
        SCOPED_TRACE(method);
        EXPECT_EQ(MethodColour(method), want);
    }
    // Bands start at 100, 200, 300 and 500 ms and at 1 and 2 s; 99999999 ns sits one nanosecond
    // below the first bound, and everything from 2 s up shares the last band.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> latencies = {
        {99999999ns, "\x1b[90;47m"}, {100ms, "\x1b[97;42m"}, {200ms, "\x1b[97;46m"},
        {300ms, "\x1b[97;44m"},      {500ms, "\x1b[90;43m"}, {1s, "\x1b[97;45m"},
        {2s, "\x1b[97;41m"},         {1h, "\x1b[97;41m"},
    };
    for (const auto& [latency, want] : latencies) {
        SCOPED_TRACE(base::FormatDuration(latency));
        EXPECT_EQ(LatencyColour(latency), want);
    }
}

TEST(FormatAccessEntry, LatencyColourChosenBeforeRounding) {
    // 100.005 ms is shown as 100ms either way, but it is not below 100 ms; 1.999999 s is shown
    // as 1.99s and is below 2 s.
    const AccessEntry just_over{kEnd, 200, 100005us, "", "GET", "/", "", {}};
    EXPECT_NE(FormatAccessEntry(just_over, true).find("|\x1b[97;42m    100ms \x1b[0m|"),
              std::string::npos);
    const AccessEntry just_under{kEnd, 200, 1999999us, "", "GET", "/", "", {}};
    EXPECT_NE(FormatAccessEntry(just_under, true).find("|\x1b[97;45m    1.99s \x1b[0m|"),
              std::string::npos);
}

} // namespace
} // namespace vorlan::frame
