// Routing by method and decoded path, and the trailing-slash redirect. Pure: it decides, the
// engine acts on the decision.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorlan::frame {

// Route patterns: segments separated by "/"; a segment ":name" matches any one segment (the
// characters up to the next "/"), except that a parameter ending the path must not be empty;
// every other character matches literally and case-sensitively. Where two patterns match, the
// one with a literal at the first segment where they differ wins.
// Build it before serving; the const methods are then safe from any thread.
class Router {
public:
    // Adds a route and gives its index (0, 1, ... in the order added). Fails when the pattern
    // does not start with "/", has a parameter without a name or not spanning a whole segment,
    // or when the method already has this pattern.
    base::Result<std::size_t> Add(std::string_view method, std::string_view pattern);

    // The index of the route that matches, or -1.
    long Find(std::string_view method, std::string_view path) const;

    // Whether any route was added for `method`.
    bool HasMethod(std::string_view method) const;

    std::size_t Size() const { return routes_.size(); }

private:
    struct Segment {
        std::string text;
        bool is_param = false;
    };
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
    };

    static bool matches(const Route& route, std::string_view path);
    static bool preferred(const Route& candidate, const Route& best);

    std::vector<Route> routes_;
};

struct Decision {
    enum class Kind {
        kRoute,    // run the chain of `route`
        kRedirect, // trailing-slash redirect to `redirect_path` (decoded, not yet cleaned)
        kNoRoute,  // run the middlewares alone, then 404
    };
    Kind kind = Kind::kNoRoute;
    std::size_t route = 0;
    std::string redirect_path;
};

// What the server does with a request for `path`: its route when one matches; otherwise a
// redirect when the method has routes, the path is not "/", the method is not CONNECT, and the
// path with its final "/" removed (or with a "/" appended when it has none) matches one;
// otherwise no route. Pure.
Decision Decide(const Router& router, std::string_view method, std::string_view path);

struct RedirectAnswer {
    int status = 0;           // 301 for GET, 307 for every other method
    std::string location;     // cleaned, escaped path, then "?" and the query when there was one
    std::string content_type; // "text/html; charset=utf-8" for GET and HEAD, else empty
    std::string body;         // a link to the location for GET, else empty
};

// The answer to a trailing-slash redirect to `new_path`. `forwarded_prefix` is the value of
// the request's X-Forwarded-Prefix header ("" when absent): when it is not "." after cleaning,
// the cleaned value with everything but ASCII letters, digits, "-" and "/" removed and runs of
// "/" folded, and a "/", go in front of the path. The location always starts with "/". Pure.
RedirectAnswer MakeRedirect(std::string_view method, std::string_view new_path,
                            std::string_view forwarded_prefix, bool has_query,
                            std::string_view raw_query);

} // namespace vorlan::frame
