// HTTP and HTTPS client on libcurl, shared by all four programs.
//
// What it guarantees, whatever libcurl would do by default: one time-out for the whole request
// (never unbounded), only the http and https schemes, redirects followed by our own rules
// (301/302/303/307/308, at most 9), proxies chosen by our own rules for every hop, certificates
// checked against the system roots (or SSL_CERT_FILE / SSL_CERT_DIR), gzip offered and decoded,
// request header names sent exactly as given, and cancellation from another thread that takes
// effect at once.
//
// Two layers:
//   - HttpTransfer holds one request across its hops: it configures a libcurl easy handle for
//     each hop and, when the hop ends, decides whether another hop follows. It never blocks and
//     owns no multi handle, so any driver can run it.
//   - HttpClient is the blocking driver of the one-shot programs: it owns one multi handle,
//     kept across requests so that connections stay alive, and runs one transfer at a time on it.
//
// An asynchronous driver (one thread running a shared multi handle for many transfers) reuses
// HttpTransfer unchanged:
//   1. call EnsureCurlInitialized() before creating its multi handle;
//   2. per request, create an HttpTransfer and call NextHop(); add the returned easy handle to
//      the multi handle (CURLINFO_PRIVATE of that handle is the HttpTransfer*);
//   3. on CURLMSG_DONE, remove the handle, call HopDone(result), then NextHop() again: a
//      non-null handle is the next hop, to be added; nullptr means TakeOutcome() is ready;
//   4. to cancel, subscribe to the request's CancelToken (OnCancel) with a callback that queues
//      the transfer for cancelling and calls curl_multi_wakeup; on the driver thread remove the
//      handle and call Abandon().
// An HttpTransfer and its easy handles belong to the driver thread; only CancelToken is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace vorlan::base {

// The bound used when a caller passes a time-out of zero or less: a request never waits
// without end.
inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{5000};

// Longer time-outs are cut to this, so that deadline arithmetic cannot overflow.
inline constexpr std::chrono::milliseconds kMaxHttpTimeout{std::chrono::hours{24 * 365 * 10}};

// Redirects followed for one request; the next redirect answer is a transport failure.
inline constexpr int kMaxHttpRedirects = 9;

// User-Agent sent when the client is given none.
extern const std::string_view kDefaultUserAgent;

// Header fields in order, names exactly as written or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { kGet, kPost };

struct HttpRequest {
    HttpMethod method = HttpMethod::kGet;
    std::string url;
    // Sent on every hop in this order, names exactly as written (on HTTP/2 libcurl lower-cases
    // them). An empty value is sent as an empty field. A Content-Type here replaces the
    // absence of one; libcurl adds none of its own.
    HttpHeaders headers;
    // The POST body, re-sent on 307/308; an empty one goes out with Content-Length: 0.
    // Ignored for GET.
    std::string body;
    // Covers connecting, TLS, every redirect hop, sending and reading the whole body. Zero or
    // less means kDefaultHttpTimeout.
    std::chrono::milliseconds timeout = kDefaultHttpTimeout;
};

struct HttpResponse {
    // Status code and status text of the final response. The text is the status line after
    // the protocol version, byte for byte ("200 OK", "200 Fine", "200"); on HTTP/2, which has
    // no reason phrase on the wire, the code, a blank and the standard phrase ("201 Created").
    int status_code = 0;
    std::string status_text;
    // True once the final response's header block ended (its blank line arrived).
    bool headers_complete = false;
    // The final response's header fields as received.
    HttpHeaders headers;
    // The whole decoded body; empty unless the outcome is kResponse.
    std::string body;
};

enum class HttpOutcomeKind {
    kResponse,       // final headers and the whole body arrived
    kCannotBuild,    // the URL does not parse; nothing was sent
    kNoResponse,     // transport failure before the final headers: lookup, connect, TLS,
                     // time-out, unsupported scheme, too many redirects, cancellation, ...
    kBodyUnreadable, // the final headers arrived, then reading the body failed (time-out,
                     // reset, cancellation); status and headers are filled in
};

struct HttpOutcome {
    HttpOutcomeKind kind = HttpOutcomeKind::kNoResponse;
    // What went wrong, for any kind but kResponse (libcurl's description or our own).
    std::string error;
    // True when the failure is due to the request's CancelToken.
    bool cancelled = false;
    HttpResponse response;
};

// A cancellation signal shared between the thread that cancels and the request(s) that watch
// it. It goes from open to cancelled once and stays so. All members are thread-safe.
class CancelToken {
public:
    class Subscription;

    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Cancels the token and runs every registered callback on the calling thread. Later calls
    // do nothing.
    void Cancel();
    bool IsCancelled() const;

    // Registers `on_cancel` to run once when the token is cancelled, or right away when it
    // already is. The callback runs under the token's lock: it must be quick and must not call
    // into this token. Once the returned Subscription is gone, the callback is not running and
    // will never run.
    [[nodiscard]] Subscription OnCancel(std::function<void()> on_cancel) const;

    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        friend class CancelToken;
        Subscription(const CancelToken* token, std::uint64_t id) : token_(token), id_(id) {}
        void reset();

        const CancelToken* token_ = nullptr;
        std::uint64_t id_ = 0;
    };

private:
    void unsubscribe(std::uint64_t id) const;

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    mutable std::uint64_t next_id_ = 1;
    mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

// The proxy settings of the environment, as our proxy choice reads them.
struct ProxyEnvironment {
    std::string http_proxy;  // HTTP_PROXY, else http_proxy (the first that is not empty)
    std::string https_proxy; // HTTPS_PROXY, else https_proxy
    std::string no_proxy;    // NO_PROXY, else no_proxy

    // Reads the variables above; ALL_PROXY is deliberately not read. Not thread-safe against
    // concurrent setenv.
    static ProxyEnvironment FromEnvironment();
};

// The proxy for one hop, or "" for a direct connection. `scheme` is "http" or "https", `host`
// is the URL's host without IPv6 brackets, `port` the effective port. Never a proxy for
// "localhost" or a loopback address (127.0.0.0/8, ::1). NO_PROXY is a comma-separated list of
// "*", host names (matching the name and its subdomains), ".suffix" or "*.suffix" (subdomains
// only), IP addresses, CIDR ranges, each optionally with ":port" (or "[v6]:port").
// Pure; thread-safe.
std::string ChooseProxy(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                        int port);

// The status text of one raw status line as the header callback sees it ("HTTP/1.1 200 OK\r\n"
// gives "200 OK"; "HTTP/2 201 \r\n" gives "201 Created"). Empty when the line is no status line.
std::string StatusTextFromStatusLine(std::string_view line);

// Settings fixed for the lifetime of a client: read from the environment once, at creation.
struct HttpClientSettings {
    std::string user_agent{kDefaultUserAgent};
    std::string ca_file; // SSL_CERT_FILE: replaces the system bundle file (the system
                         // directory stays trusted)
    std::string ca_path; // SSL_CERT_DIR: a directory prepared with `openssl rehash`
    ProxyEnvironment proxy;

    // Reads SSL_CERT_FILE, SSL_CERT_DIR and the proxy variables. An empty `user_agent` means
    // kDefaultUserAgent.
    static HttpClientSettings FromEnvironment(std::string user_agent = {});
};

// Initialises libcurl once per process; thread-safe. HttpClient and HttpTransfer call it
// themselves; another driver calls it before creating its multi handle.
void EnsureCurlInitialized();

// Finished easy handles kept for the next transfers of one driver: a new handle costs dozens
// of allocations, a kept one only a reset (which keeps its buffers). Not thread-safe: one
// driver thread uses it. Handles go back only once out of every multi handle.
class EasyHandlePool {
public:
    explicit EasyHandlePool(std::size_t capacity = 256) : capacity_(capacity) {}
    ~EasyHandlePool();
    EasyHandlePool(const EasyHandlePool&) = delete;
    EasyHandlePool& operator=(const EasyHandlePool&) = delete;

    // A handle with every option at its default, or nullptr when libcurl cannot make one.
    CURL* Take();
    // Resets and keeps `easy`, or cleans it up when the pool is full.
    void Give(CURL* easy);

private:
    std::size_t capacity_;
    std::vector<CURL*> kept_;
};

// One request and its redirect hops; see the top of this file for how a driver runs it.
// Not thread-safe: one driver thread uses it. `settings`, `cancel` and `pool` (where its hops
// take their handles and give them back; none: each hop makes its own) must outlive it.
class HttpTransfer {
public:
    HttpTransfer(const HttpClientSettings& settings, HttpRequest request,
                 const CancelToken* cancel = nullptr, EasyHandlePool* pool = nullptr);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Sets up the next hop and returns its easy handle (owned by this object), or nullptr
    // when the transfer is over and TakeOutcome() is ready: the URL did not parse
    // (kCannotBuild), the token was cancelled before the hop, the scheme is not http/https,
    // the deadline passed, or HopDone decided that no hop follows.
    CURL* NextHop();

    // Records how the current hop ended; the driver has already removed its handle from the
    // multi handle.
    void HopDone(CURLcode result);

    // Ends the transfer with `reason` (a cancelled token is noted as such); the driver has
    // already removed the current hop's handle from the multi handle.
    void Abandon(std::string reason);

    // Whether the request's token has been cancelled.
    bool CancelRequested() const;

    // The result, once NextHop() has returned nullptr.
    HttpOutcome TakeOutcome();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The blocking client. It keeps one multi handle, and with it the open connections, for its
// whole life. Send may be called from any thread; concurrent calls on one client run one
// after the other.
class HttpClient {
public:
    // Reads the environment once (see HttpClientSettings::FromEnvironment).
    explicit HttpClient(std::string user_agent = {});
    explicit HttpClient(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole answer; blocks until it is there, the time-out
    // passes, or `cancel` is cancelled (from any thread: the call then returns at once). A
    // token cancelled before the call makes it fail without connecting. Never throws.
    HttpOutcome Send(const HttpRequest& request, const CancelToken* cancel = nullptr);

    const HttpClientSettings& Settings() const { return settings_; }

private:
    struct MultiDeleter {
        void operator()(CURLM* multi) const;
    };

    HttpClientSettings settings_;
    std::mutex mutex_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
};

} // namespace vorlan::base
