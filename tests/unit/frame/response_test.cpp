// Answers on the wire.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_log.hpp"
#include "common/response.hpp"

namespace vorlan::frame {
namespace {

// The Date value is passed in rather than read from a clock, so every expected answer below is an
// exact string.
constexpr std::string_view kDate = "Thu, 17 Dec 2026 03:04:05 GMT";

TEST(AppendResponse, Table) {
    struct Case {
        std::string name;
        Answer answer;
        bool head_only;
        ConnectionHeader connection;
        std::string want;
    };
    // Header order is always Content-Type, the answer's further headers, Date, Content-Length,
    // then Connection. An empty content type writes no Content-Type line, and kNone writes no
    // Connection line. A HEAD answer keeps Content-Length 18 but drops the body. Status 204 loses
    // both Content-Length and the body. A code below the valid range becomes 500. A code with no
    // known reason phrase still keeps the space after the number.
    const std::vector<Case> cases = {
        {"JSON error",
         {401, true, "application/json; charset=utf-8", "{\"error\":\"x\"}", {}},
         false,
         ConnectionHeader::kNone,
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Date: Thu, 17 Dec 2026 03:04:05 GMT\r\nContent-Length: 13\r\n\r\n{\"error\":\"x\"}"},
        {"empty answer with status only",
         {200, false, "", "", {}},
         false,
         ConnectionHeader::kClose,
         "HTTP/1.1 200 OK\r\nDate: Thu, 17 Dec 2026 03:04:05 GMT\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"HEAD keeps the length, drops the body",
         {404, true, "text/plain", "404 page not found", {}},
         true,
         ConnectionHeader::kKeepAlive,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: Thu, 17 Dec 2026 "
         "03:04:05 GMT\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\n"},
        {"further headers",
         {307, true, "", "", {{"Location", "/a?b"}}},
         false,
         ConnectionHeader::kNone,
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /a?b\r\nDate: Thu, 17 Dec 2026 03:04:05 "
         "GMT\r\nContent-Length: 0\r\n\r\n"},
        {"no body allowed",
         {204, true, "", "ignored", {}},
         false,
         ConnectionHeader::kNone,
         "HTTP/1.1 204 No Content\r\nDate: Thu, 17 Dec 2026 03:04:05 GMT\r\n\r\n"},
        {"status out of range",
         {42, true, "", "", {}},
         false,
         ConnectionHeader::kNone,
         "HTTP/1.1 500 Internal Server Error\r\nDate: Thu, 17 Dec 2026 03:04:05 GMT\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"code without reason phrase",
         {599, true, "", "", {}},
         false,
         ConnectionHeader::kNone,
         "HTTP/1.1 599 \r\nDate: Thu, 17 Dec 2026 03:04:05 GMT\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The string starts non-empty to show that AppendResponse appends and leaves earlier
        // content alone.
        std::string out = "kept:";
        AppendResponse(out, c.answer, c.head_only, c.connection, kDate);
        EXPECT_EQ(out, "kept:" + c.want);
    }
}

TEST(PlainErrorResponse, ClosesWithATextBody) {
    // The body is the status line text itself. "431 Request Header Fields Too Large" is 35 bytes,
    // which is the Content-Length. The answer always asks to close the connection.
    EXPECT_EQ(PlainErrorResponse(431, kDate),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nDate: Thu, 17 Dec 2026 03:04:05 GMT\r\nContent-Length: 35\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST(FormatHttpDate, IsGmtInEnglish) {
    // Time point zero checks that the English day and month names, the zero padding and the GMT
    // suffix are used.
    EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
              "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(DebugTrustLine, WarnsOnlyWhenEveryPeerIsTrusted) {
    const auto line = [](std::vector<std::string> entries) {
        // value() relies on every entry in the list parsing, which holds for all three calls
        // below.
        return DebugTrustLine(TrustedProxies::Parse(entries).value());
    };
    // The warning needs both the IPv4 and the IPv6 catch-all ranges. An empty list gets its own
    // message instead.
    EXPECT_NE(line({"0.0.0.0/0", "::/0"}).find("[WARNING] Every peer is trusted"),
              std::string::npos);
    EXPECT_NE(line({}).find("No peer is trusted"), std::string::npos);
    // One catch-all range next to a narrower one gives no warning. The entries are listed in the
    // given order, joined by ", " and ended with a period and a newline.
    EXPECT_EQ(line({"10.0.0.0/8", "0.0.0.0/0"}),
              "[VORLAN-HTTP-debug] X-Forwarded-For and X-Real-IP are believed only from "
              "10.0.0.0/8, 0.0.0.0/0.\n");
}

} // namespace
} // namespace vorlan::frame
