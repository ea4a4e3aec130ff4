/*
 * Relays each routed request to the API and decides both the answer and the cache writes.
 * Process_Vorlan builds the request URI with RequestUri; that URI is the tail of the upstream URL
 * and, hashed by ResponseFilePath, the name of the cached response file. It sends the request
 * through the shared upstream client and then either answers with the upstream body or hands the
 * request to serveFromCache. RelaySettingsFrom runs once at start-up, and all requests read its
 * result without changing it.
 */
#include "vorlan-proxy/process_request.hpp"

#include <cstdint>
#include <utility>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "vorlan-proxy/cache.hpp"

namespace vorlan::proxy {
namespace {

// Both letter cases pass, so "%2f" and "%2F" are both kept as sent.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 pchar without the escapes, plus "/".
bool mayStandUnescaped(char c) {
    constexpr std::string_view kOthers = "-._~!$&'()*+,;=:@/";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kOthers.find(c) != std::string_view::npos;
}

// "/a%20b" passes because the extra i += 2 skips "20". "/a%2" fails because only two bytes remain
// from the "%". "/a b" fails on the space.
bool validEscapedPath(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '%') {
            if (path.size() - i < 3 || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!mayStandUnescaped(c)) {
            return false;
        }
    }
    return true;
}

// Gateway answers that mean the API behind them is down, not that it answered.
bool isGatewayFailure(int status) {
    return status == 502 || status == 503 || status == 504;
}

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

} // namespace

// Values of connection_timeout map as follows: -3 or 0 gives the default, 30 gives 30 s, and any
// value at or above the largest HTTP timeout gives kMaxHttpTimeout itself.
RelaySettings RelaySettingsFrom(const frame::Configuration& config) {
    RelaySettings settings;
    settings.address = config.Core.Address;
    settings.cache_dir = config.Proxy.Cache_Dir;
    const std::int64_t seconds = config.Core.Connection_Timeout;
    constexpr std::int64_t kMaxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(base::kMaxHttpTimeout).count();
    if (seconds <= 0) {
        settings.timeout = std::chrono::seconds{frame::kDefaultConnectionTimeout};
    } else if (seconds >= kMaxSeconds) {
        settings.timeout = base::kMaxHttpTimeout;
    } else {
        settings.timeout = std::chrono::seconds{seconds};
    }
    return settings;
}

std::string RequestUri(std::string_view raw_path, std::string_view decoded_path, bool has_query,
                       std::string_view raw_query) {
    std::string uri;
    uri.reserve(raw_path.size() + raw_query.size() + 2);
    // An origin-form target always starts with "/", so an empty raw path still produces a usable
    // URL and cache key.
    if (raw_path.empty()) {
        uri.push_back('/');
    } else if (validEscapedPath(raw_path)) {
        uri.append(raw_path);
    } else {
        // Re-escaping the decoded path gives a URL that the upstream URL parser can accept, even
        // when the raw path held bytes or escapes that may not stand in a path.
        frame::AppendEscapedPath(uri, decoded_path);
    }
    if (has_query) {
        uri.push_back('?');
        uri.append(raw_query);
    }
    return uri;
}

// Hashing makes any URI, including its slashes and query, a single fixed-length file name directly
// inside cache_dir.
std::string ResponseFilePath(std::string_view cache_dir, std::string_view request_uri) {
    std::string path(cache_dir);
    path.push_back('/');
    path += base::Sha256Hex(request_uri);
    return path;
}

boost::asio::awaitable<void> Process_Vorlan(frame::Context& ctx, const RelaySettings& settings,
                                            frame::UpstreamClient& upstream) {
    const std::string uri = RequestUri(ctx.RawPath(), ctx.Path(), ctx.HasQuery(), ctx.RawQuery());
    std::string response_path = ResponseFilePath(settings.cache_dir, uri);
    // The "uuid:key" form is both the upstream API_KEY header and the input to CredentialDigest.
    // For example, "u1" and "k1" give "u1:k1". Missing fields give ":".
    std::string credential(ctx.Get("company_uuid"));
    credential.push_back(':');
    credential.append(ctx.Get("api_key"));

    base::HttpRequest request;
    request.url = settings.address + uri;
    request.timeout = settings.timeout;
    base::Logf("Proxied request: %s\n", request.url);

    // Every method other than GET is sent as POST with the client's body. The only other method
    // kRoutes registers is POST.
    if (ctx.Method() != "GET") {
        const auto body = ctx.Body();
        if (!body) {
            ctx.AnswerError(500, "failed to read request body");
            ctx.Abort();
            co_return;
        }
        request.method = base::HttpMethod::kPost;
        request.body.assign(*body);
    }
    request.headers.emplace_back("API_KEY", credential);

    base::HttpOutcome outcome = co_await upstream.Send(std::move(request));
    switch (outcome.kind) {
    case base::HttpOutcomeKind::kCannotBuild:
        ctx.AnswerError(500, "failed to build upstream request");
        ctx.Abort();
        co_return;
    case base::HttpOutcomeKind::kNoResponse:
    // A connection that failed or a body that could not be read counts as the API being away, just
    // like a gateway failure.
    case base::HttpOutcomeKind::kBodyUnreadable:
        serveFromCache(ctx, settings.cache_dir, credential, response_path);
        co_return;
    case base::HttpOutcomeKind::kResponse:
        break;
    }

    const int status = outcome.response.status_code;
    if (isGatewayFailure(status)) {
        serveFromCache(ctx, settings.cache_dir, credential, response_path);
        co_return;
    }
    // Only a success counts as a good answer: an error status without the marker must neither
    // replace a good cached answer nor make its caller the last good credential.
    const bool marked = HoldsErrorMarker(outcome.response.body);
    // A 200 whose body holds "\"error\":" is marked: it is answered, and afterwards Write_Cache
    // logs the refusal. A 404 without the marker is neither good nor marked, so no file is
    // touched.
    const bool good = isSuccess(status) && !marked;
    if (good) {
        // Written before the answer, so a client that succeeded is the last good credential by the
        // time it gets the body.
        Write_Cache(ApiCachePath(settings.cache_dir), CredentialDigest(credential));
    }
    ctx.AnswerBytes(200, "application/json", std::move(outcome.response.body));
    // The response file waits until the answer is on its way, so the client never waits for
    // the disk. Write_Cache also reports a marked body as refused, whatever the status.
    if (good || marked) {
        // The path is captured by value, so the callback does not depend on the handler's locals.
        // It caches the exact bytes that were sent to the client.
        ctx.OnAnswerWritten([path = std::move(response_path)](const frame::Answer& answer) {
            Write_Cache(path, answer.body);
        });
    }
}

} // namespace vorlan::proxy
