/*
 * Turns route patterns into literal and parameter segments, matches decoded paths against them,
 * and chooses between routes, a trailing-slash redirect or no route. Add fills routes_, and its
 * returned index is what Find and Decide give back later, so every route must be added before
 * lookups begin. Find runs each route of the method through matches and keeps the winner by
 * preferred. Decide calls Find once for the path and, when nothing matches, once more for the path
 * with its final slash toggled. MakeRedirect then turns a redirect decision into status, Location,
 * content type and body.
 */
#include "common/router.hpp"

#include "common/target.hpp"

namespace vorlan::frame {
namespace {

// Splits "/a/b" into "a", "b"; "/" gives one empty segment, "/a/" gives "a" and "".
std::vector<std::string_view> splitPattern(std::string_view pattern) {
    std::vector<std::string_view> parts;
    // Drops the leading "/" that Add checks for; without that check an empty pattern would make
    // remove_prefix go past the end.
    pattern.remove_prefix(1);
    while (true) {
        const auto slash = pattern.find('/');
        parts.push_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos) {
            return parts;
        }
        pattern.remove_prefix(slash + 1);
    }
}

std::string_view statusText(int status) {
    // MakeRedirect only ever produces 301 or 307, so any status other than 301 is treated as 307.
    return status == 301 ? "Moved Permanently" : "Temporary Redirect";
}

bool isPrefixChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/';
}

} // namespace

base::Result<std::size_t> Router::Add(std::string_view method, std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
        return base::Fail("route pattern \"" + std::string(pattern) + "\" must start with /");
    }
    Route route{std::string(method), std::string(pattern), {}};
    for (const std::string_view part : splitPattern(pattern)) {
        Segment segment;
        // Only a leading ":" makes a parameter: ":id" is stored as the parameter "id".
        if (!part.empty() && part.front() == ':') {
            if (part.size() == 1) {
                return base::Fail("route pattern \"" + std::string(pattern) +
                                  "\" has a parameter without a name");
            }
            segment.is_param = true;
            segment.text = part.substr(1);
        } else {
            // A ":" anywhere else, as in "a:b", is rejected.
            if (part.find(':') != std::string_view::npos) {
                return base::Fail("route pattern \"" + std::string(pattern) +
                                  "\" has a parameter that is not a whole segment");
            }
            segment.text = part;
        }
        route.segments.push_back(std::move(segment));
    }
    // Patterns are compared as text, so "/a/:x" and "/a/:y" both go in, although they match the
    // same paths.
    for (const Route& existing : routes_) {
        if (existing.method == route.method && existing.pattern == route.pattern) {
            return base::Fail("route " + route.method + " " + route.pattern + " added twice");
        }
    }
    routes_.push_back(std::move(route));
    return routes_.size() - 1;
}

bool Router::matches(const Route& route, std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    path.remove_prefix(1);
    const std::size_t count = route.segments.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Segment& segment = route.segments[i];
        // Every segment but the last needs a "/" after it, and the last must have none, so pattern
        // "/a" fails on "/a/b" and pattern "/a/b" fails on "/a".
        const bool last = i + 1 == count;
        const auto slash = path.find('/');
        if (last != (slash == std::string_view::npos)) {
            return false;
        }
        const std::string_view part = path.substr(0, slash);
        if (segment.is_param) {
            // Only a final parameter must be non-empty: "/a/:x/c" still matches "/a//c".
            if (last && part.empty()) {
                return false;
            }
        } else if (part != segment.text) {
            return false;
        }
        if (!last) {
            path.remove_prefix(slash + 1);
        }
    }
    return true;
}

bool Router::preferred(const Route& candidate, const Route& best) {
    // Routes that both matched have the same segment count. For "/users/new", the pattern
    // "/users/new" beats "/users/:id" at segment 1. A tie returns false.
    const std::size_t count = std::min(candidate.segments.size(), best.segments.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (candidate.segments[i].is_param != best.segments[i].is_param) {
            return !candidate.segments[i].is_param;
        }
    }
    return false;
}

long Router::Find(std::string_view method, std::string_view path) const {
    long best = -1;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& route = routes_[i];
        if (route.method != method || !matches(route, path)) {
            continue;
        }
        // Since a tie returns false, the route added first keeps the place.
        if (best < 0 || preferred(route, routes_[static_cast<std::size_t>(best)])) {
            best = static_cast<long>(i);
        }
    }
    return best;
}

bool Router::HasMethod(std::string_view method) const {
    for (const Route& route : routes_) {
        if (route.method == method) {
            return true;
        }
    }
    return false;
}

Decision Decide(const Router& router, std::string_view method, std::string_view path) {
    Decision decision;
    if (const long route = router.Find(method, path); route >= 0) {
        decision.kind = Decision::Kind::kRoute;
        decision.route = static_cast<std::size_t>(route);
        return decision;
    }
    // "/" and CONNECT never redirect, and a method with no routes at all gets no redirect attempt.
    if (path == "/" || method == "CONNECT" || !router.HasMethod(method)) {
        return decision;
    }
    std::string other;
    // "/a/" is retried as "/a", and "/a" as "/a/".
    if (!path.empty() && path.back() == '/') {
        other = path.substr(0, path.size() - 1);
    } else {
        other.reserve(path.size() + 1);
        other.append(path);
        other.push_back('/');
    }
    if (router.Find(method, other) >= 0) {
        decision.kind = Decision::Kind::kRedirect;
        decision.redirect_path = std::move(other);
    }
    return decision;
}

RedirectAnswer MakeRedirect(std::string_view method, std::string_view new_path,
                            std::string_view forwarded_prefix, bool has_query,
                            std::string_view raw_query) {
    std::string path;
    if (const std::string cleaned_prefix = CleanPath(forwarded_prefix); cleaned_prefix != ".") {
        for (const char c : cleaned_prefix) {
            // Filtering can leave two slashes side by side: for example "/a/_/b" would become
            // "/a//b" once "_" is removed, so a "/" is skipped when the path already ends in one,
            // which gives "/a/b".
            if (isPrefixChar(c) && !(c == '/' && !path.empty() && path.back() == '/')) {
                path.push_back(c);
            }
        }
        path.push_back('/');
    }
    path.append(new_path);

    // Escape first so that the decoded path cannot put "?", "#", blanks or line breaks into
    // the header; escaping keeps "/" and ".", so cleaning afterwards sees the same segments.
    std::string escaped;
    AppendEscapedPath(escaped, path);
    RedirectAnswer answer;
    answer.location = CleanPath(escaped);
    // A prefix written without its leading "/" still means a path from the root, not one
    // relative to the request.
    if (answer.location == ".") {
        answer.location = "/";
    } else if (answer.location.front() != '/') {
        answer.location.insert(0, 1, '/');
    }
    // Cleaning may leave off the final "/", which is the very thing the redirect adds, so it is
    // put back when the escaped path had it.
    if (!escaped.empty() && escaped.back() == '/' && answer.location.back() != '/') {
        answer.location.push_back('/');
    }
    if (has_query) {
        answer.location.push_back('?');
        answer.location.append(raw_query);
    }
    // GET gets 301. Every other method gets 307, which tells the client to repeat the same method
    // and body.
    answer.status = method == "GET" ? 301 : 307;
    if (method == "GET" || method == "HEAD") {
        answer.content_type = "text/html; charset=utf-8";
    }
    // HEAD gets the content type but no body, because only GET builds the link.
    if (method == "GET") {
        answer.body = "<a href=\"" + HtmlEscape(answer.location) + "\">" +
                      std::string(statusText(answer.status)) + "</a>.\n\n";
    }
    return answer;
}

} // namespace vorlan::frame
