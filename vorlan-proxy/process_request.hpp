// Process_Vorlan: the one final handler of vorlan-proxy's routes. It relays the request to the
// Vorlan API, answers with the API's body, keeps good answers in the cache, and falls back to
// the cache when the API is away.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/config.hpp"
#include "common/context.hpp"
#include "common/upstream.hpp"

namespace vorlan::proxy {

// The routes whose requests are relayed, in the order they are registered.
struct Route {
    std::string_view method;
    std::string_view pattern;
};
inline constexpr Route kRoutes[] = {
    {"POST", "/api/v1/ssh/query/:username/:machine_group"},
    {"GET", "/api/v1/query/passwd/username/:username"},
    {"GET", "/api/v1/query/passwd/uid/:uid"},
    {"GET", "/api/v1/query/passwd/id/:id"},
    {"GET", "/api/v1/query/group/gid/:gid"},
    {"GET", "/api/v1/query/group/name/:group"},
    {"GET", "/api/v1/query/group/id/:id"},
    {"GET", "/api/v1/query/vorlan/all_users"},
};

// What Process_Vorlan needs from the configuration, fixed at start-up.
struct RelaySettings {
    std::string address;   // the API's base URL; the request URI is appended to it as it is
    std::string cache_dir; // used as configured, without normalising
    // The bound on one whole upstream exchange.
    std::chrono::milliseconds timeout{std::chrono::seconds{frame::kDefaultConnectionTimeout}};
};

// The settings from a loaded configuration. A connection_timeout below 1 second becomes the
// default 5 s: zero is already replaced by the loader, and a negative value must not leave an
// upstream call unbounded. Pure.
RelaySettings RelaySettingsFrom(const frame::Configuration& config);

// The request URI, the cache key and the tail of the upstream URL: the path as sent when every
// byte of it may stand unescaped in a URL path and each "%" starts a well-formed escape,
// otherwise the decoded path escaped again (uppercase hexadecimal); "/" for an empty path;
// then "?" and the query exactly as sent when the target had a "?", also a bare one. Pure.
std::string RequestUri(std::string_view raw_path, std::string_view decoded_path, bool has_query,
                       std::string_view raw_query);

// `cache_dir` + "/" + the SHA-256 of `request_uri` in lowercase hexadecimal. Pure.
std::string ResponseFilePath(std::string_view cache_dir, std::string_view request_uri);

// The handler. Answers every request itself:
// - 500 "failed to read request body" when a non-GET body could not be read;
// - 500 "failed to build upstream request" when the upstream URL does not parse;
// - the cache fallback (serveFromCache) when no answer arrives, its body cannot be read, or
//   the answer has status 502, 503 or 504 (a gateway in front of an API that is down);
// - otherwise 200 "application/json" with the upstream body, whatever its status. A 2xx body
//   without the error marker makes the caller's credential the last good one (before the
//   answer) and becomes the cached answer (after the answer is written); a body with the
//   marker is refused by Write_Cache, after the answer; any other answer changes no file.
// The upstream call is not tied to the client's connection: a client that goes away cancels
// neither it nor the cache writes. `settings` and `upstream` must outlive every request; both
// are shared by all requests at once.
boost::asio::awaitable<void> Process_Vorlan(frame::Context& ctx, const RelaySettings& settings,
                                            frame::UpstreamClient& upstream);

} // namespace vorlan::proxy
