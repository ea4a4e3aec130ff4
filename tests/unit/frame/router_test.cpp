// Which requests reach which route, which get the trailing-slash redirect, and what the
// redirect answer holds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/router.hpp"

namespace vorlan::frame {
namespace {

// vorlan-proxy's routes, in their registration order.
Router proxyRouter() {
    // Each route's index is its position in this list, 0 to 7, which the cases in
    // Decide.ProxyRoutes compare with decision.route.
    Router router;
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/v1/ssh/query/:username/:machine_group"},
        {"GET", "/api/v1/query/passwd/username/:username"},
        {"GET", "/api/v1/query/passwd/uid/:uid"},
        {"GET", "/api/v1/query/passwd/id/:id"},
        {"GET", "/api/v1/query/group/gid/:gid"},
        {"GET", "/api/v1/query/group/name/:group"},
        {"GET", "/api/v1/query/group/id/:id"},
        {"GET", "/api/v1/query/vorlan/all_users"},
    };
    for (const auto& [method, pattern] : routes) {
        // Add returns something testable as a boolean; a false result names the pattern that was
        // refused.
        EXPECT_TRUE(router.Add(method, pattern)) << pattern;
    }
    return router;
}

TEST(Decide, ProxyRoutes) {
    using Kind = Decision::Kind;
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        Kind kind;
        std::size_t route;
        std::string redirect_path;
    };
    // A parameter may be empty in the middle of a path but not at its end. A trailing slash after
    // a match redirects to the path without it, for POST as well as GET. A method with no routes
    // at all never gets a redirect. HEAD is not served by GET routes. Literals are compared
    // case-sensitively. The path is never cleaned, so "//" or "/./" simply fails to match.
    const std::vector<Case> cases = {
        {"literal route", "GET", "/api/v1/query/vorlan/all_users", Kind::kRoute, 7, ""},
        {"parameter at the end", "GET", "/api/v1/query/passwd/uid/1000", Kind::kRoute, 2, ""},
        {"two parameters", "POST", "/api/v1/ssh/query/alice/web", Kind::kRoute, 0, ""},
        {"empty parameter in the middle", "POST", "/api/v1/ssh/query//web", Kind::kRoute, 0, ""},
        {"trailing slash after a literal", "GET", "/api/v1/query/vorlan/all_users/",
         Kind::kRedirect, 0, "/api/v1/query/vorlan/all_users"},
        {"trailing slash after a parameter", "GET", "/api/v1/query/passwd/uid/1000/",
         Kind::kRedirect, 0, "/api/v1/query/passwd/uid/1000"},
        {"redirect for POST too", "POST", "/api/v1/ssh/query/alice/web/", Kind::kRedirect, 0,
         "/api/v1/ssh/query/alice/web"},
        {"empty parameter at the end", "GET", "/api/v1/query/passwd/uid/", Kind::kNoRoute, 0, ""},
        {"parameter spans one segment only", "GET", "/api/v1/query/passwd/uid/a/b", Kind::kNoRoute,
         0, ""},
        {"known path, other method", "POST", "/api/v1/query/vorlan/all_users", Kind::kNoRoute, 0,
         ""},
        {"method without routes gets no redirect", "PUT", "/api/v1/query/vorlan/all_users/",
         Kind::kNoRoute, 0, ""},
        {"HEAD is not GET", "HEAD", "/api/v1/query/vorlan/all_users", Kind::kNoRoute, 0, ""},
        {"literals are case-sensitive", "GET", "/API/v1/query/vorlan/all_users", Kind::kNoRoute, 0,
         ""},
        {"path is not cleaned: double slash", "GET", "/api/v1/query//vorlan/all_users",
         Kind::kNoRoute, 0, ""},
        {"path is not cleaned: dot segment", "GET", "/api/v1/query/./vorlan/all_users",
         Kind::kNoRoute, 0, ""},
        {"root", "GET", "/", Kind::kNoRoute, 0, ""},
        {"empty path", "GET", "", Kind::kNoRoute, 0, ""},
    };
    const Router router = proxyRouter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A decision has a kind, a route index and a redirect path; the cases expect redirect_path
        // to be empty unless the kind is kRedirect.
        const Decision decision = Decide(router, c.method, c.path);
        EXPECT_EQ(decision.kind, c.kind);
        // The route index is compared only for kRoute, since the cases leave it at 0 for every
        // other kind.
        if (c.kind == Kind::kRoute) {
            EXPECT_EQ(decision.route, c.route);
        }
        EXPECT_EQ(decision.redirect_path, c.redirect_path);
    }
}

TEST(Decide, AddsASlashWhenOnlyThatMatches) {
    Router router;
    // The route is registered with a trailing slash, so the bare path can match only after a slash
    // is added. The redirect then goes toward the slash rather than away from it.
    ASSERT_TRUE(router.Add("GET", "/dir/"));
    EXPECT_EQ(Decide(router, "GET", "/dir").kind, Decision::Kind::kRedirect);
    EXPECT_EQ(Decide(router, "GET", "/dir").redirect_path, "/dir/");
    EXPECT_EQ(Decide(router, "GET", "/dir/").kind, Decision::Kind::kRoute);
}

TEST(Decide, NeverRedirectsConnectOrRoot) {
    Router router;
    ASSERT_TRUE(router.Add("CONNECT", "/tunnel"));
    ASSERT_TRUE(router.Add("GET", "/:name"));
    // CONNECT gets no slash redirect even though "/tunnel" exists.
    EXPECT_EQ(Decide(router, "CONNECT", "/tunnel/").kind, Decision::Kind::kNoRoute);
    // "/" neither matches "/:name", because the parameter would be empty at the end, nor
    // redirects, because the root has no slash to drop.
    EXPECT_EQ(Decide(router, "GET", "/").kind, Decision::Kind::kNoRoute);
    // "/x/" does redirect, to "/x", which "/:name" matches.
    EXPECT_EQ(Decide(router, "GET", "/x/").kind, Decision::Kind::kRedirect);
}

TEST(Router, LiteralSegmentWinsOverParameterWhateverTheOrder) {
    Router router;
    // Add returns the new route's index, 0 for the first route.
    ASSERT_EQ(router.Add("GET", "/a/:name/c").value(), 0U);
    ASSERT_EQ(router.Add("GET", "/a/b/c").value(), 1U);
    // The literal route was registered after the parameter route and still wins for "b". Any other
    // segment falls back to the parameter route at index 0.
    EXPECT_EQ(router.Find("GET", "/a/b/c"), 1);
    EXPECT_EQ(router.Find("GET", "/a/x/c"), 0);
}

TEST(Router, RejectsMalformedPatterns) {
    // The refused patterns are: empty, no leading slash, a parameter with no name, and a colon
    // inside a literal segment.
    for (const std::string pattern : {"", "api", "/a/:", "/a:b", "/a/x:y/c"}) {
        SCOPED_TRACE(pattern);
        Router router;
        EXPECT_FALSE(router.Add("GET", pattern));
    }
    Router router;
    ASSERT_TRUE(router.Add("GET", "/a/:x"));
    // The same method and pattern cannot be added twice. The same pattern under another method is
    // a separate route and is accepted.
    EXPECT_FALSE(router.Add("GET", "/a/:x"));
    EXPECT_TRUE(router.Add("POST", "/a/:x"));
}

TEST(MakeRedirect, Table) {
    struct Case {
        std::string name;
        std::string method;
        std::string new_path;
        std::string prefix;
        bool has_query;
        std::string query;
        int status;
        std::string location;
        std::string content_type;
        std::string body;
    };
    const std::string kHtml = "text/html; charset=utf-8";
    // GET gets 301 with an HTML link body. Every other method gets 307; HEAD keeps the content
    // type but has no body. A query is appended exactly as sent, and a bare "?" is kept when
    // has_query is true. In the body, "&" becomes "&amp;". The new path is cleaned but keeps its
    // final slash, and decoded bytes, including CR and LF, are percent-escaped again. The
    // forwarded prefix is cleaned, given a leading slash and stripped of characters such as "<"
    // and ">". A prefix that cleans down to dots or "." adds nothing.
    const std::vector<Case> cases = {
        {"GET gets 301 and a link", "GET", "/a/b", "", false, "", 301, "/a/b", kHtml,
         "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
        {"POST gets 307 without body", "POST", "/a/b", "", false, "", 307, "/a/b", "", ""},
        {"HEAD gets the type but no body", "HEAD", "/a/b", "", false, "", 307, "/a/b", kHtml, ""},
        {"query kept as sent", "GET", "/a", "", true, "x=1&y=%41", 301, "/a?x=1&y=%41", kHtml,
         "<a href=\"/a?x=1&amp;y=%41\">Moved Permanently</a>.\n\n"},
        {"bare question mark kept", "POST", "/a", "", true, "", 307, "/a?", "", ""},
        {"location cleaned, final slash kept", "POST", "/a/./b/../c//", "", false, "", 307, "/a/c/",
         "", ""},
        {"decoded path escaped again", "POST", "/a b/\xc3\xa9?/", "", false, "", 307,
         "/a%20b/%C3%A9%3F/", "", ""},
        {"line break cannot reach the header", "POST", "/a\r\nSet-Cookie: x/", "", false, "", 307,
         "/a%0D%0ASet-Cookie:%20x/", "", ""},
        {"forwarded prefix", "POST", "/a", "/api", false, "", 307, "/api/a", "", ""},
        {"forwarded prefix cleaned and stripped", "POST", "/a", "//api/./v1//<x>", false, "", 307,
         "/api/v1/x/a", "", ""},
        {"forwarded prefix of dots only", "POST", "/a", "../..", false, "", 307, "/a", "", ""},
        {"forwarded prefix '.' means none", "POST", "/a", ".", false, "", 307, "/a", "", ""},
        {"forwarded prefix without leading slash", "POST", "/a", "api", false, "", 307, "/api/a",
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RedirectAnswer answer =
            MakeRedirect(c.method, c.new_path, c.prefix, c.has_query, c.query);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.location, c.location);
        EXPECT_EQ(answer.content_type, c.content_type);
        EXPECT_EQ(answer.body, c.body);
    }
}

} // namespace
} // namespace vorlan::frame
