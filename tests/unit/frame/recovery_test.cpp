// The recovery report and the request head it shows in debug mode.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/textfmt.hpp"
#include "common/recovery.hpp"
#include "common/request_head.hpp"

namespace vorlan::frame {
namespace {

// A fixed instant, so the log prefix and access time built from it are the same in every run and
// the expected reports can be spelled out in full.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797476645));

TEST(FormatRecoveryReport, ReleaseAndDebugForms) {
    // Both reports share this prefix and end with a colour reset and a newline. With std::nullopt
    // as the request head, the description follows the prefix directly. With a head, the head
    // comes first and gets its own newline, because the head text passed in has no trailing one.
    const std::string prefix = "\n\n\x1b[31m" + base::FormatLogPrefix(kNow) + "[Recovery] " +
                               base::FormatAccessTime(kNow) + " panic recovered:\n";
    EXPECT_EQ(
        FormatRecoveryReport(kNow, "boom", "exception of type std::runtime_error\n", std::nullopt),
        prefix + "boom\nexception of type std::runtime_error\n\x1b[0m\n");
    EXPECT_EQ(FormatRecoveryReport(kNow, "boom", "stack\n", "GET / HTTP/1.1\r\nHost: x"),
              prefix + "GET / HTTP/1.1\r\nHost: x\nboom\nstack\n\x1b[0m\n");
}

TEST(FormatRequestHead, MasksCredentials) {
    // Matching ignores case: API_KEY, api_key and authorization are each reduced to "*". X-Api-Key
    // only resembles a credential name and keeps its value, and so does every other header.
    const std::vector<HeaderField> headers = {
        {"Host", "proxy:8080"},       {"API_KEY", "c0ffee:secret"}, {"api_key", "again:secret"},
        {"authorization", "Basic x"}, {"X-Api-Key", "kept"},        {"Accept", "*/*"},
    };
    const RequestHead head{"POST", "/a?b=1", 11, headers};
    EXPECT_EQ(FormatRequestHead(head, true),
              "POST /a?b=1 HTTP/1.1\r\nHost: proxy:8080\r\nAPI_KEY: *\r\napi_key: *\r\n"
              "authorization: *\r\nX-Api-Key: kept\r\nAccept: */*");
    // Version 10 prints as HTTP/1.0, and a head with no headers ends right after the request line,
    // with no trailing CRLF.
    EXPECT_EQ(FormatRequestHead(RequestHead{"GET", "/", 10, {}}, true), "GET / HTTP/1.0");
    // With masking off, the credential appears exactly as received.
    EXPECT_NE(FormatRequestHead(head, false).find("API_KEY: c0ffee:secret"), std::string::npos);
}

TEST(DescribeException, StandardAndOtherExceptions) {
    const auto standard = DescribeException(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(standard.description, "boom");
    EXPECT_EQ(standard.stack, "exception of type std::runtime_error\n");

    // A thrown int has no what(), so the description falls back to fixed text, while the stack
    // line still names the thrown type.
    const auto other = DescribeException(std::make_exception_ptr(42));
    EXPECT_EQ(other.description, "a non-standard exception");
    EXPECT_EQ(other.stack, "exception of type int\n");
}

} // namespace
} // namespace vorlan::frame
