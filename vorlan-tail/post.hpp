// Posting one record to the client-logging endpoint, and the retries around it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/result.hpp"

namespace vorlan::tail {

// A post waits at most this long for the whole exchange.
inline constexpr std::chrono::seconds kPostTimeout{30};
// The pause after a post that got no response, before the status below is returned.
inline constexpr std::chrono::seconds kTransportFailurePause{2};
// Status text that Post_Log returns when no response came.
inline constexpr std::string_view kConnectionError = "Connection Error";
// The only status text that counts as delivered.
inline constexpr std::string_view kDeliveredStatus = "200 OK";
// Attempts after the first; the waits before them double from the first to the cap.
inline constexpr int kMaxRetries = 10;
inline constexpr std::chrono::seconds kFirstRetryWait{2};
inline constexpr std::chrono::seconds kMaxRetryWait{60};
// The request-building operation named in the fatal message when a post cannot be built.
inline constexpr std::string_view kBuildOperation = "HttpRequest";

// Sleeps for the duration; the shutdown does not cut it short. Tests pass one that only
// records the call.
using SleepFunction = std::function<void(std::chrono::seconds)>;

// Sleeps on the calling thread for the whole duration.
void SleepFully(std::chrono::seconds duration);

// What every post shares. The client, and the token given to each call, must outlive the posts.
struct PostSetup {
    base::HttpClient* client = nullptr; // the process-wide client, so connections stay alive
    std::string url;                    // client_logging_url
    SleepFunction sleep = SleepFully;
};

// The header name in canonical form: the first letter and each letter after "-" in upper
// case, every other letter in lower case ("API_KEY" gives "Api_key"). Pure.
std::string CanonicalHeaderName(std::string_view name);

// POSTs `body` as application/json with the credential in the header Api_key, within
// kPostTimeout and bound to `shutdown`, and returns the final response's status text exactly
// as received ("200 OK", "201 Created", "200 Fine"), whatever happened to the body. When no
// response came (transport failure, time-out, or `shutdown` cancelled before or during the
// exchange) it logs "| Failed to make HTTP request (%s). Waiting to retry....\n", sleeps
// kTransportFailurePause through setup.sleep, and returns kConnectionError. Fails only when the
// request cannot be built (the URL is rejected), with the fatal message "Can't build
// HttpRequest (<reason>)\n". Blocks; call it from one thread at a time.
base::Result<std::string> Post_Log(const PostSetup& setup, const base::CancelToken& shutdown,
                                   const std::string& credential, const std::string& body);

// Posts `body` until the status is exactly "200 OK", at most 1 + kMaxRetries times. Before
// each retry it logs "Got '%s' instead of '200 OK'. Retry %d/10....." and sleeps 2, 4, 8, 16,
// 32, then 60 s (through setup.sleep, not cut short by the shutdown); after the last it logs
// "Failed to post log after 10 retries, discarding: %s\n" with `line_text` and returns
// success: the line is given up. Fails only with Post_Log's fatal error.
base::Result<void> PostWithRetries(const PostSetup& setup, const base::CancelToken& shutdown,
                                   const std::string& credential, const std::string& body,
                                   std::string_view line_text);

} // namespace vorlan::tail
