// Request targets as the server receives them, and the path forms used in redirects.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/target.hpp"

namespace vorlan::frame {
namespace {

TEST(ParseRequestTarget, SplitsAndDecodes) {
    struct Case {
        std::string name;
        std::string target;
        bool connect;
        bool ok;
        std::string raw_path;
        std::string path;
        bool has_query;
        std::string raw_query;
    };
    // raw_path keeps escapes as received and path holds them decoded, so "%2f" becomes a real
    // slash only in path. A hash stays part of the path. The absolute form drops scheme and
    // authority. The authority form is accepted only when connect is true, and it leaves the path
    // empty. An escaped NUL is decoded into the path, so its expected value needs an explicit
    // length of 4. Bad or cut-off escapes, a path without a leading slash, and control bytes in
    // the path or query are refused.
    const std::vector<Case> cases = {
        {"origin form with query", "/a/b?x=1&y=%41", false, true, "/a/b", "/a/b", true,
         "x=1&y=%41"},
        {"escaped slash is decoded", "/a%2fb", false, true, "/a%2fb", "/a/b", false, ""},
        {"bare question mark", "/a?", false, true, "/a", "/a", true, ""},
        {"second question mark belongs to the query", "/a?b?c", false, true, "/a", "/a", true,
         "b?c"},
        {"hash stays in the path", "/a#b", false, true, "/a#b", "/a#b", false, ""},
        {"raw UTF-8 accepted", "/\xc3\xa9", false, true, "/\xc3\xa9", "/\xc3\xa9", false, ""},
        {"characters that should be escaped", "/a\"{b}", false, true, "/a\"{b}", "/a\"{b}", false,
         ""},
        {"escaped NUL", "/a%00b", false, true, "/a%00b", std::string("/a\0b", 4), false, ""},
        {"absolute form keeps path and query", "http://example.com:8080/p/q?z", false, true, "/p/q",
         "/p/q", true, "z"},
        {"absolute form without path", "https://example.com", false, true, "", "", false, ""},
        {"asterisk", "*", false, true, "*", "*", false, ""},
        {"authority form for CONNECT", "example.com:443", true, true, "", "", false, ""},
        {"authority form for another method", "example.com:443", false, false, "", "", false, ""},
        {"relative path", "a/b", false, false, "", "", false, ""},
        {"empty", "", false, false, "", "", false, ""},
        {"malformed escape", "/%zz", false, false, "", "", false, ""},
        {"truncated escape", "/a%4", false, false, "", "", false, ""},
        {"control character in path", "/a\x7f", false, false, "", "", false, ""},
        {"control character in query", "/a?\x01", false, false, "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestTarget target;
        const auto parsed = ParseRequestTarget(c.target, c.connect, target);
        // ASSERT rather than EXPECT, so a case that wrongly succeeds or fails stops before fields
        // from a failed parse are compared.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(target.raw_path, c.raw_path);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.has_query, c.has_query);
        EXPECT_EQ(target.raw_query, c.raw_query);
    }
}

// The same RequestTarget is filled twice. The second, shorter target must reset the query fields
// rather than leave the first request's values behind.
TEST(ParseRequestTarget, ReusedTargetForgetsTheLastRequest) {
    RequestTarget target;
    ASSERT_TRUE(ParseRequestTarget("/first/long/path?q=1", false, target));
    ASSERT_TRUE(ParseRequestTarget("/b", false, target));
    EXPECT_EQ(target.path, "/b");
    EXPECT_FALSE(target.has_query);
    EXPECT_EQ(target.raw_query, "");
}

TEST(CleanPath, Table) {
    // An empty path becomes ".", repeated slashes collapse, "." segments go, and a final slash is
    // dropped. ".." cannot climb above the root ("/../a" gives "/a"), but at the start of a
    // relative path it is kept ("a/../.." gives "..").
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},          {"/", "/"},
        {"//", "/"},        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
        {"/../a", "/a"},    {"/a/b/", "/a/b"},
        {"a/../..", ".."},  {"../../a", "../../a"},
        {"./", "."},        {"/a/b/../../..", "/"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(CleanPath(input), want);
    }
}

TEST(AppendEscapedPath, EscapesWhatCannotStandInAPath) {
    std::string out;
    // Unreserved characters, "$&+,;=", ":" and "@" stay as they are. A space, "?", "#", "%" and
    // each byte of a non-ASCII sequence are escaped with upper-case hex.
    AppendEscapedPath(out, "/a b/\xc3\xa9?#%/-._~$&+,:;=@");
    EXPECT_EQ(out, "/a%20b/%C3%A9%3F%23%25/-._~$&+,:;=@");
}

TEST(HtmlEscape, EscapesAttributeCharacters) {
    // Both quote characters become numeric references, "&#34;" and "&#39;", next to the named
    // "&amp;", "&lt;" and "&gt;".
    EXPECT_EQ(HtmlEscape("/a?x=1&y='<\">'"), "/a?x=1&amp;y=&#39;&lt;&#34;&gt;&#39;");
}

} // namespace
} // namespace vorlan::frame
