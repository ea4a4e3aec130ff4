/*
 * Tests the logging front end: FormatLogLine puts a time prefix before a message and ends it with
 * a line feed, and Logf formats with Sprintf-style placeholders and hands the line to whichever
 * sink is current. ScopedLogCapture and SetLogSink swap that sink and put the previous one back.
 * The last test points the default sink at fd 2, captures it through a pipe, and writes very long
 * lines from several threads. It then parses the bytes back to prove that no line was split or
 * mixed with another.
 */
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "stderr_capture.hpp"

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// A line feed is appended only when the message does not already end in one, so "a\n\n" keeps both
// and "a\r" still gets one.
TEST(FormatLogLine, AddsOneLineFeedOnlyWhenMissing) {
    // One fixed time point feeds both the expected prefix and the formatted line, so the
    // comparison cannot straddle a clock tick.
    const auto when = std::chrono::system_clock::now();
    const std::string prefix = FormatLogPrefix(when);
    struct Case {
        std::string name, message, want_after_prefix;
    };
    const std::vector<Case> cases = {
        {"plain", "Listening on :8080.", "Listening on :8080.\n"},
        {"own line feed kept single", "'api_key' key not found in /f\n",
         "'api_key' key not found in /f\n"},
        {"empty message", "", "\n"},
        {"inner line feed", "a\nb", "a\nb\n"},
        {"two final line feeds stay", "a\n\n", "a\n\n"},
        {"carriage return is not a line feed", "a\r", "a\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatLogLine(when, c.message), prefix + c.want_after_prefix);
    }
}

// The prefix has one-second resolution, so the times read just before and after the two calls
// bound every prefix the lines may carry.
TEST(Logger, LogfWritesPrefixedLineOfNow) {
    ScopedLogCapture capture;
    const auto before = std::chrono::system_clock::now();
    Logf("Using configuration file - %s\n", "/opt/vorlan/etc/vorlan-proxy.yaml");
    Logf("Listening for TLS traffic on %s.", ":443");
    const auto after = std::chrono::system_clock::now();

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2U);
    // When a second boundary falls between the calls, a line may carry either prefix; the set
    // accepts both.
    const std::set<std::string> allowed = {FormatLogPrefix(before), FormatLogPrefix(after)};
    for (const std::string& line : lines) {
        // 20 is the prefix length, e.g. "2026/12/17 03:04:05 " including its trailing blank.
        EXPECT_TRUE(allowed.contains(line.substr(0, 20))) << line;
    }
    // The first format already ended in a line feed and still yields exactly one; the second gets
    // one added.
    EXPECT_EQ(lines[0].substr(20),
              "Using configuration file - /opt/vorlan/etc/vorlan-proxy.yaml\n");
    EXPECT_EQ(lines[1].substr(20), "Listening for TLS traffic on :443.\n");
    // Messages() yields the text without prefix and final line feed, as the expected values show.
    EXPECT_EQ(
        capture.Messages(),
        (std::vector<std::string>{"Using configuration file - /opt/vorlan/etc/vorlan-proxy.yaml",
                                  "Listening for TLS traffic on :443."}));
}

// An inner capture takes over the sink while it lives and hands it back to the outer one when
// destroyed.
TEST(Logger, SinksNestAndRestore) {
    ScopedLogCapture outer;
    LogLine("one");
    {
        ScopedLogCapture inner;
        LogLine("two");
        EXPECT_EQ(inner.Messages(), std::vector<std::string>{"two"});
    }
    LogLine("three");
    EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"one", "three"}));

    std::vector<std::string> seen;
    // SetLogSink returns the sink it replaced, so installing that value again restores the outer
    // capture.
    const LogSink previous =
        SetLogSink([&seen](std::string_view line) { seen.emplace_back(line); });
    LogLine("four");
    SetLogSink(previous);
    LogLine("five");
    // Only "four" reached the lambda; "five" went back to the outer capture.
    EXPECT_EQ(seen.size(), 1U);
    EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"one", "three", "five"}));
}

// The default sink writes to fd 2; lines far longer than a pipe's atomic size, written from
// many threads at once, must still come out whole.
TEST(Logger, ConcurrentLinesOnStderrStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 50;
    constexpr std::size_t kBodyLength = 20'000;

    test::StderrCapture stderr_capture;
    // Makes the default fd 2 writer current, so output lands in the pipe set up just before.
    ResetLogSinkToStderr();
    {
        // The jthreads join when this block ends, so every write is done before Finish reads the
        // pipe.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // Each thread fills its body with its own letter ('a' for thread 0, 'b' for 1,
                // ...), so a body with a foreign letter exposes interleaving.
                const std::string body(kBodyLength, static_cast<char>('a' + t));
                for (int i = 0; i < kLinesPerThread; ++i) {
                    Logf("t%d i%02d %s", t, i, body);
                }
            });
        }
    }
    // Finish restores fd 2, which closes the pipe's last write end, and joins the reader, so
    // `written` holds every byte.
    const std::string written = stderr_capture.Finish();

    // std::regex recurses per character, so only the short head goes through it.
    const std::regex head_form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d) i(\d\d) )");
    // 20 prefix characters plus "t3 i07 " (7 characters) give 27; the body starts right after.
    constexpr std::size_t kHeadLength = 27;
    // Lines of one thread must arrive in the order that thread wrote them, i00 up to i49.
    std::vector<int> next_index(kThreads, 0);
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < written.size()) {
        const std::size_t end = written.find('\n', start);
        // Every line, the last included, must end with its own line feed.
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const std::string line = written.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        const std::string head = line.substr(0, kHeadLength);
        ASSERT_TRUE(std::regex_match(head, m, head_form)) << head;
        const int thread = std::stoi(m[1]);
        // Compares against the index expected next for that thread and then advances it.
        EXPECT_EQ(std::stoi(m[2]), next_index[thread]++);
        EXPECT_TRUE(line.substr(kHeadLength) ==
                    std::string(kBodyLength, static_cast<char>('a' + thread)))
            << "mixed body in line " << lines;
        ++lines;
    }
    // 8 threads times 50 lines gives 400 complete lines.
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLinesPerThread));
}

} // namespace
} // namespace vorlan::base
