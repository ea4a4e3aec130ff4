// Routing of the proxy's eight routes on any method and path, checked against a plain
// segment-by-segment reading of the route table, and the trailing-slash decision built on it.
// Input: the method, a line feed, the decoded path.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/router.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-proxy/process_request.hpp"

namespace {

using vorlan::frame::Decision;
using vorlan::fuzz::Check;

// The proxy's own route table, read both by the router built below and by the hand matcher, so the
// two always see the same routes.
constexpr auto& kRoutes = vorlan::proxy::kRoutes;

// Builds the router once, on first use, from every table entry. A route the router refuses is
// reported through Check rather than skipped, so a broken table shows up on the first input.
const vorlan::frame::Router& proxyRouter() {
    static const vorlan::frame::Router router = [] {
        vorlan::frame::Router built;
        for (const auto& route : kRoutes) {
            Check(built.Add(route.method, route.pattern).has_value(), "the proxy's routes add");
        }
        return built;
    }();
    return router;
}

// A ":name" segment takes any one segment, an empty one only when it does not end the path.
// No two routes of the table can match one path, so no precedence is needed here.
bool matchesByHand(std::string_view pattern, std::string_view path) {
    // A path without a leading slash matches no pattern. This also keeps substr(1) from dropping a
    // real first character.
    if (!path.starts_with('/')) {
        return false;
    }
    const auto want = vorlan::fuzz::Split(pattern.substr(1), '/');
    const auto have = vorlan::fuzz::Split(path.substr(1), '/');
    // Segments are compared position by position, so "/a/:id" can never match "/a" or "/a/b/c".
    if (want.size() != have.size()) {
        return false;
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].starts_with(':')) {
            // A parameter segment accepts an empty segment only when it is not the last one. For
            // example, for the pattern "/a/:id", the path "/a/" gives an empty last segment and
            // fails.
            if (i + 1 == want.size() && have[i].empty()) {
                return false;
            }
        } else if (want[i] != have[i]) {
            return false;
        }
    }
    return true;
}

// Scans the whole table and returns the index of the route whose method and pattern match, or -1
// if none does. A second match triggers the Check instead of being resolved by order.
long findByHand(std::string_view method, std::string_view path) {
    long found = -1;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
        if (kRoutes[i].method == method && matchesByHand(kRoutes[i].pattern, path)) {
            Check(found < 0, "no path matches two routes of the table");
            found = static_cast<long>(i);
        }
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vorlan::fuzz::AsText(data, size);
    const auto line_end = text.find('\n');
    // Input without a line feed has no method/path split and is skipped.
    if (line_end == std::string_view::npos) {
        return 0;
    }
    const std::string_view method = text.substr(0, line_end);
    const std::string_view path = text.substr(line_end + 1);
    const auto& router = proxyRouter();

    // The router's answer must be the same index as the table scan, and both must be negative when
    // there is no match.
    const long found = router.Find(method, path);
    Check(found == findByHand(method, path), "the router finds what the table says", path);

    // Decide builds on Find. Each kind of result is checked against the hand matcher: a route it
    // must name, a redirect it must justify, or an absence it must confirm.
    const Decision decision = vorlan::frame::Decide(router, method, path);
    switch (decision.kind) {
    case Decision::Kind::kRoute:
        Check(found >= 0 && decision.route == static_cast<std::size_t>(found),
              "a route decision names the matching route");
        break;
    case Decision::Kind::kRedirect: {
        Check(found < 0, "a path that matches is never redirected");
        Check(method != "CONNECT" && path != "/", "CONNECT and the root are never redirected");
        const std::string& other = decision.redirect_path;
        // Exactly one of these must hold. For example, the path "/a" with redirect "/a/" has a
        // slash added, and the path "/a/" with redirect "/a" has one removed; any other change
        // fails the Check.
        const bool slash_added =
            other.size() == path.size() + 1 && other.starts_with(path) && other.back() == '/';
        const bool slash_removed =
            path.size() == other.size() + 1 && path.starts_with(other) && path.back() == '/';
        Check(slash_added != slash_removed, "a redirect changes only the final slash", other);
        Check(findByHand(method, other) >= 0, "a redirect leads to a route", other);
        break;
    }
    case Decision::Kind::kNoRoute: {
        Check(found < 0, "an unrouted path matches no route");
        if (method == "CONNECT" || path == "/") {
            break;
        }
        // Toggles the final slash in the same way a redirect would. For example, "/x/" becomes
        // "/x" and "/x" becomes "/x/". If the toggled path matched a route, Decide should have
        // redirected instead of answering with no route.
        const std::string other = path.ends_with('/') ? std::string(path.substr(0, path.size() - 1))
                                                      : std::string(path) + "/";
        Check(findByHand(method, other) < 0, "a redirect is not missed", other);
        break;
    }
    }
    return 0;
}
