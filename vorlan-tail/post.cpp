/*
 * Builds one JSON post, sends it through the shared HTTP client and turns the outcome into a
 * status text, then repeats that post with doubling waits until it is delivered or given up.
 * Post_Log fails only when the request cannot be built. When no response came it pauses and
 * returns kConnectionError, so PostWithRetries retries that like any other status that is not
 * exactly "200 OK".
 */
#include "vorlan-tail/post.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "base/textfmt.hpp"

namespace vorlan::tail {
namespace {

// ASCII only and independent of the locale: any byte outside a-z, including UTF-8 lead and
// continuation bytes, passes through unchanged.
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The pause happens here, before returning, so every transport failure costs
// kTransportFailurePause on top of the retry wait that follows.
std::string connectionError(const PostSetup& setup, std::string_view reason) {
    base::Logf("| Failed to make HTTP request (%s). Waiting to retry....\n", reason);
    setup.sleep(kTransportFailurePause);
    return std::string(kConnectionError);
}

} // namespace

void SleepFully(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool upper = true;
    for (const char c : name) {
        out += upper ? asciiUpper(c) : asciiLower(c);
        // The case of each letter depends on the byte before it, and only '-' asks for upper case.
        // For "API_KEY", 'A' stays upper, and P, I, _, K, E, Y are lowered because '_' is not '-',
        // which gives "Api_key".
        upper = c == '-';
    }
    return out;
}

base::Result<std::string> Post_Log(const PostSetup& setup, const base::CancelToken& shutdown,
                                   const std::string& credential, const std::string& body) {
    base::HttpRequest request;
    request.method = base::HttpMethod::kPost;
    request.url = setup.url;
    request.body = body;
    request.timeout = kPostTimeout;
    request.headers.emplace_back(CanonicalHeaderName("API_KEY"), credential);
    request.headers.emplace_back("Content-Type", "application/json");

    // Passing the token lets a shutdown abandon the exchange, which then comes back as kNoResponse
    // or as a cancelled kBodyUnreadable.
    const base::HttpOutcome outcome = setup.client->Send(request, &shutdown);
    switch (outcome.kind) {
    case base::HttpOutcomeKind::kCannotBuild:
        return base::Fail(base::Sprintf("Can't build %s (%s)\n", kBuildOperation, outcome.error));
    case base::HttpOutcomeKind::kNoResponse:
        return connectionError(setup, outcome.error);
    case base::HttpOutcomeKind::kBodyUnreadable:
        // A post abandoned for the shutdown has no response to speak of, even when its status
        // line had already come; any other failure while reading the body does not matter.
        if (outcome.cancelled) {
            return connectionError(setup, outcome.error);
        }
        break;
    case base::HttpOutcomeKind::kResponse:
        break;
    }
    // A non-cancelled kBodyUnreadable also reaches this point, so any status line that arrived is
    // reported, for example "201 Created", which the loop treats as not delivered.
    return outcome.response.status_text;
}

base::Result<void> PostWithRetries(const PostSetup& setup, const base::CancelToken& shutdown,
                                   const std::string& credential, const std::string& body,
                                   std::string_view line_text) {
    std::chrono::seconds wait = kFirstRetryWait;
    // retry 0 is the first attempt. The waits run 2, 4, 8, 16, 32, then 60 (64 capped) for each of
    // the last five, ten sleeps and 362 s in all, before the attempt with retry 10 gives up.
    for (int retry = 0;; ++retry) {
        const auto status = Post_Log(setup, shutdown, credential, body);
        if (!status) {
            return tl::unexpected(status.error());
        }
        if (*status == kDeliveredStatus) {
            return {};
        }
        // The limit is checked before sleeping, so giving up never waits after the last attempt.
        if (retry == kMaxRetries) {
            base::Logf("Failed to post log after 10 retries, discarding: %s\n", line_text);
            return {};
        }
        base::Logf("Got '%s' instead of '200 OK'. Retry %d/10.....", *status, retry + 1);
        setup.sleep(wait);
        wait = std::min(wait * 2, kMaxRetryWait);
    }
}

} // namespace vorlan::tail
