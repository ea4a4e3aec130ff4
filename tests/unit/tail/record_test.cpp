// Which lines are shipped, and the exact bytes of the record posted for each.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlan-tail/record.hpp"

namespace vorlan::tail {
namespace {

// IsSshdLine passes any line that holds the lowercase text "sshd" anywhere, capitals not counting.
// A line is refused when it also holds a blank directly followed by "audit[" or "audit:". As the
// cases show, an "audit" glued to a letter before it, or followed by neither a bracket nor a
// colon, does not refuse the line.
TEST(IsSshdLine, Filter) {
    struct Case {
        std::string name;
        std::string line;
        bool want;
    };
    const std::vector<Case> cases = {
        {"accepted key",
         "Dec 17 03:04:05 web1 sshd[812]: Accepted publickey for root from 192.0.2.7 port "
         "52144 ssh2",
         true},
        {"sshd anywhere", "xsshdx", true},
        {"audit with bracket", "Dec 17 web1 audit[99]: pid=1 comm=\"sshd\"", false},
        {"audit with colon", "Dec 17 web1 kernel: audit: type=1105 exe=\"/usr/sbin/sshd\"", false},
        {"audit without the blank before it", "web1 xaudit[1]: sshd[2]: closed", true},
        {"audit colon without the blank", "web1 kaudit: sshd[2]: closed", true},
        {"capitals only", "Dec 17 web1 SSHD[812]: Accepted", false},
        {"no sshd", "Dec 17 web1 sudo: root : TTY=pts/0", false},
        {"empty", "", false},
        {"audit word without bracket or colon", "sshd[1]: audit trail", true},
    };
    // SCOPED_TRACE adds the case name to any failure, so one failing case points to itself and the
    // loop still runs the rest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSshdLine(c.line), c.want);
    }
}

// EncodeRecord builds one JSON object with "log" before "host" and drops a key whose value is
// empty, so two empty inputs give "{}".
TEST(EncodeRecord, Bytes) {
    struct Case {
        std::string name;
        std::string text;
        std::string host;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"both fields", "sshd[812]: Connection closed by 192.0.2.7 port 52144", "web1",
         R"({"log":"sshd[812]: Connection closed by 192.0.2.7 port 52144","host":"web1"})"},
        {"html characters", "a<b&c>d", "h", R"({"log":"a\u003cb\u0026c\u003ed","host":"h"})"},
        {"invalid byte",
         "a\xff"
         "b",
         "h", R"({"log":"a\ufffdb","host":"h"})"},
        {"each invalid byte on its own",
         "\xe2\x82"
         "A",
         "h", R"({"log":"\ufffd\ufffdA","host":"h"})"},
        {"tab, escape, CR, LF", "a\tb\x1b[0m\r\n", "h",
         R"({"log":"a\tb\u001b[0m\r\n","host":"h"})"},
        {"backspace and form feed as u-escapes", "\b\f", "h",
         R"({"log":"\u0008\u000c","host":"h"})"},
        {"quote and backslash", "say \"hi\" \\o/", "h", R"({"log":"say \"hi\" \\o/","host":"h"})"},
        {"line separators", "a\u2028b\u2029c", "h", R"({"log":"a\u2028b\u2029c","host":"h"})"},
        {"DEL and valid non-ASCII unchanged", "\x7f\xc3\xa9\xf0\x9f\x94\x91", "h",
         "{\"log\":\"\x7f\xc3\xa9\xf0\x9f\x94\x91\",\"host\":\"h\"}"},
        {"escapes in the host too", "sshd", "a<b", R"({"log":"sshd","host":"a\u003cb"})"},
        {"empty host is left out", "sshd", "", R"({"log":"sshd"})"},
        {"empty text is left out", "", "web1", R"({"host":"web1"})"},
        {"both empty", "", "", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeRecord(c.text, c.host), c.want);
    }
}

} // namespace
} // namespace vorlan::tail
