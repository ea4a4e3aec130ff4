/*
 * Sends HTTP and HTTPS requests through one libcurl multi handle and follows redirects itself, one
 * hop at a time. HttpClient::Send builds an HttpTransfer, then repeats NextHop (configure a fresh
 * easy handle), runHop (drive it until done, cancelled or failed) and HopDone or Abandon, until
 * the transfer's State holds an outcome; TakeOutcome then hands it out. Per hop, the header and
 * body callbacks fill a HopCapture. Each hop picks its own proxy from the proxy environment and
 * the NO_PROXY rules. A CancelToken subscription wakes the poll so that a cancel is noticed
 * without waiting out the poll cap, and EasyHandlePool can recycle easy handles between hops.
 */
#include "base/http_client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/result.hpp"

#ifndef VORLAN_VERSION
// This fallback applies when the build defines no version; it only affects the default user agent.
#define VORLAN_VERSION "0.0.0-unknown"
#endif

namespace vorlan::base {

// The two string literals are joined at compile time into one constant.
const std::string_view kDefaultUserAgent = "vorlan/" VORLAN_VERSION;

namespace {

using Clock = std::chrono::steady_clock;

// The longest a blocking poll sleeps before looking at the transfer again; libcurl shortens it
// to its own next timer, and a wakeup ends it at once.
constexpr int kPollCapMs = 1000;

// Easy handles go back to the pool when one was given to the State; otherwise they are destroyed.
// The pool is fixed when the State is constructed.
struct EasyDeleter {
    EasyHandlePool* pool = nullptr;
    void operator()(CURL* easy) const {
        if (pool != nullptr) {
            pool->Give(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Each character is cast to unsigned char before tolower, because a negative char value would be
// outside tolower's allowed range.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Only spaces and tabs are removed, which are the blanks allowed around header values and list
// items.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether the Content-Length fields of one header block disagree (a field may hold a list).
// libcurl frames the body by the last value it saw, so it would cut the body short or run into
// the next answer; a message with two lengths has no end that can be trusted.
bool conflictingContentLengths(const HttpHeaders& headers) {
    // The first item seen in any Content-Length field becomes the reference, and every later item
    // is compared with it as text after trimming. "5, 5" agrees. "5" then "6" conflicts, and so
    // does "5," because its second item is empty.
    std::optional<std::string_view> first;
    for (const auto& [name, value] : headers) {
        if (!equalsIgnoreCase(name, "Content-Length")) {
            continue;
        }
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trimBlanks(rest.substr(0, comma));
            if (!first) {
                first = item;
            } else if (item != *first) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Removes one "\n" and then one "\r", so "\r\n", "\n" and a lone "\r" are all handled.
std::string_view stripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::string envValue(const char* name) {
    const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): read at creation
    return value != nullptr ? value : "";
}

// The upper-case spelling wins when both are set; an empty value counts as unset.
std::string firstNonEmptyEnv(const char* upper, const char* lower) {
    std::string value = envValue(upper);
    return value.empty() ? envValue(lower) : value;
}

// ---- IP addresses for the proxy choice ----

struct IpAddress {
    // IPv4 uses only bytes 0 to 3; the rest stay zero, so whole-array comparisons still work.
    std::array<unsigned char, 16> bytes{};
    int family = 0; // AF_INET (first 4 bytes used) or AF_INET6

    // The largest prefix length a CIDR entry may use for this family.
    int Bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddress> parseIp(std::string_view text) {
    // Brackets are removed so that a "[v6]" host from a URL or a NO_PROXY entry parses the same as
    // the bare address.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // The length limit is checked before the text is copied into a buffer for inet_pton.
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    const std::string buffer(text);
    IpAddress ip;
    if (inet_pton(AF_INET, buffer.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (inet_pton(AF_INET6, buffer.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET6;
        // An IPv4-mapped address is that IPv4 address, as for matching and loopback.
        static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                        0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin())) {
            std::copy_n(ip.bytes.begin() + 12, 4, ip.bytes.begin());
            std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
            ip.family = AF_INET;
        }
        return ip;
    }
    return std::nullopt;
}

// prefix_bits must be between 0 and net.Bits(); noProxyEntryMatches checks this before calling.
// For 20 bits: bytes 0 and 1 are compared whole, then the mask 0xf0 compares the high four bits of
// byte 2.
bool prefixMatches(const IpAddress& net, int prefix_bits, const IpAddress& ip) {
    if (net.family != ip.family) {
        return false;
    }
    int full_bytes = prefix_bits / 8;
    if (!std::equal(net.bytes.begin(), net.bytes.begin() + full_bytes, ip.bytes.begin())) {
        return false;
    }
    int rest = prefix_bits % 8;
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    auto index = static_cast<std::size_t>(full_bytes);
    return (net.bytes[index] & mask) == (ip.bytes[index] & mask);
}

bool isLoopback(const IpAddress& ip) {
    if (ip.family == AF_INET) {
        return ip.bytes[0] == 127;
    }
    static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == kV6Loopback;
}

// One NO_PROXY entry split into host part and optional port ("host:port", "[v6]:port").
struct NoProxyEntry {
    std::string_view host;
    std::string_view port;
};

// "[::1]:8080" gives host "::1" and port "8080". "[::1]" and "[::1]:" give no port. An unclosed
// "[" is returned unchanged. "host:80" splits at the colon.
NoProxyEntry splitEntryPort(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close != std::string_view::npos) {
            std::string_view rest = entry.substr(close + 1);
            if (rest.size() > 1 && rest.front() == ':') {
                return {entry.substr(1, close - 1), rest.substr(1)};
            }
            return {entry.substr(1, close - 1), {}};
        }
        return {entry, {}};
    }
    auto colon = entry.find(':');
    // More than one colon: a bare IPv6 address, which carries no port.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        return {entry.substr(0, colon), entry.substr(colon + 1)};
    }
    return {entry, {}};
}

bool noProxyEntryMatches(std::string_view entry, std::string_view host,
                         const std::optional<IpAddress>& host_ip, std::string_view port) {
    auto slash = entry.find('/');
    if (slash != std::string_view::npos) {
        auto net = parseIp(entry.substr(0, slash));
        std::string_view bits_text = entry.substr(slash + 1);
        int bits = -1;
        auto [end, ec] =
            std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
        if (!net || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
            bits > net->Bits()) {
            return false;
        }
        return host_ip && prefixMatches(*net, bits, *host_ip);
    }
    auto [entry_host, entry_port] = splitEntryPort(entry);
    // The entry port is compared as text with the decimal port, so "080" does not match port 80.
    if (!entry_port.empty() && entry_port != port) {
        return false;
    }
    // An entry that is an IP address matches only the same address, never a name.
    if (auto entry_ip = parseIp(entry_host)) {
        return host_ip && entry_ip->family == host_ip->family && entry_ip->bytes == host_ip->bytes;
    }
    // "*.example.com" is treated as ".example.com".
    if (entry_host.starts_with("*.")) {
        entry_host.remove_prefix(1);
    }
    if (entry_host.empty()) {
        return false;
    }
    // A leading dot matches subdomains only: ".example.com" matches "a.example.com" but not
    // "example.com".
    if (entry_host.front() == '.') {
        return host.ends_with(entry_host);
    }
    // A plain name matches itself and its subdomains on a dot boundary: "example.com" matches
    // "a.example.com" but not "notexample.com".
    return host == entry_host || (host.size() > entry_host.size() && host.ends_with(entry_host) &&
                                  host[host.size() - entry_host.size() - 1] == '.');
}

// ---- status texts ----

struct ReasonPhrase {
    int code;
    std::string_view phrase;
};

// The standard phrases, for protocols whose status line carries none (HTTP/2).
// clang-format off
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};
// clang-format on

std::string_view standardReasonPhrase(int code) {
    // A linear search over the table. A code not in the table gives an empty phrase.
    for (const auto& entry : kReasonPhrases) {
        if (entry.code == code) {
            return entry.phrase;
        }
    }
    return "";
}

// The three-digit code at the start of `text`, or 0.
int leadingStatusCode(std::string_view text) {
    // For example, "404 Not Found" gives 404, while "20" or "2x0" gives 0.
    if (text.size() < 3) {
        return 0;
    }
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        code = code * 10 + (text[i] - '0');
    }
    return code;
}

bool isFollowedRedirect(long code) {
    // 300, 304 and 305 are not followed and end the request as a normal response.
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A header name libcurl can send as is: a non-empty token.
bool isHeaderName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    // Rejects control characters, spaces, non-ASCII bytes and the HTTP separator characters.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != '/' &&
               c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' &&
               c != '\\' && c != ']' && c != '{' && c != '}' && c != '"';
    });
}

// A value that cannot end the header line early.
bool isHeaderValue(std::string_view value) {
    // The explicit length of 3 keeps the NUL byte in the set; the plain literal would end before
    // it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct ParsedUrl {
    std::string scheme; // lower case
    std::string host;   // lower case, without IPv6 brackets
    int port = 0;
};

// Returns the lower-cased scheme and host plus a numeric port, which NextHop uses to check the
// scheme and ChooseProxy to pick a proxy.
Result<ParsedUrl> parseUrl(const std::string& url) {
    UrlPtr handle(curl_url());
    if (!handle) {
        return Fail("out of memory");
    }
    // No GUESS flag: libcurl would otherwise turn "host/path" into an http URL. Schemes libcurl
    // does not know still parse, so that they fail later as unsupported, like ftp or file.
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return Fail(std::string("cannot parse URL: ") + curl_url_strerror(rc));
    }
    ParsedUrl parsed;
    // Copies each part into a std::string and frees libcurl's copy through CurlString. A part that
    // cannot be read comes back empty.
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* raw = nullptr;
        if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) {
            return {};
        }
        CurlString owned(raw);
        return owned.get();
    };
    parsed.scheme = asciiLower(part(CURLUPART_SCHEME, 0));
    std::string host = part(CURLUPART_HOST, 0);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    parsed.host = asciiLower(host);
    // CURLU_DEFAULT_PORT fills in the scheme's default port when the URL gives none. If no number
    // can be read, parsed.port stays 0.
    std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::from_chars(port.data(), port.data() + port.size(), parsed.port);
    return parsed;
}

std::once_flag curl_init_once;

} // namespace

void EnsureCurlInitialized() {
    // curl_global_init runs once per process, however many clients or transfers call this.
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- CancelToken ----

void CancelToken::Cancel() {
    // Callbacks run once, in subscription order, while the lock is held. Clearing the list
    // afterwards, together with the cancelled_ check, keeps a second Cancel from running them
    // again.
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    for (auto& [id, callback] : callbacks_) {
        callback();
    }
    callbacks_.clear();
}

bool CancelToken::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

CancelToken::Subscription CancelToken::OnCancel(std::function<void()> on_cancel) const {
    // When the token is already cancelled, the callback runs at once and a default Subscription is
    // returned, so the caller never waits for a wakeup that has already passed.
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        on_cancel();
        return {};
    }
    std::uint64_t id = next_id_++;
    callbacks_.emplace_back(id, std::move(on_cancel));
    return Subscription(this, id);
}

void CancelToken::unsubscribe(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    // After Cancel has cleared the list, nothing matches the id and this does nothing.
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), id_(other.id_) {}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The subscription this object already holds is dropped before it takes over the other's.
        reset();
        token_ = std::exchange(other.token_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

CancelToken::Subscription::~Subscription() {
    // Unsubscribing on destruction keeps the callback from running after its owner is gone.
    reset();
}

void CancelToken::Subscription::reset() {
    if (token_ != nullptr) {
        token_->unsubscribe(id_);
        token_ = nullptr;
    }
}

// ---- proxy choice and settings ----

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
    ProxyEnvironment env;
    env.http_proxy = firstNonEmptyEnv("HTTP_PROXY", "http_proxy");
    env.https_proxy = firstNonEmptyEnv("HTTPS_PROXY", "https_proxy");
    env.no_proxy = firstNonEmptyEnv("NO_PROXY", "no_proxy");
    return env;
}

std::string ChooseProxy(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                        int port) {
    // Only the "https" scheme uses https_proxy; every other scheme uses http_proxy. An empty
    // choice means a direct connection.
    const std::string& proxy = scheme == "https" ? env.https_proxy : env.http_proxy;
    if (proxy.empty()) {
        return {};
    }
    std::string lower_host = asciiLower(host);
    if (lower_host.size() >= 2 && lower_host.front() == '[' && lower_host.back() == ']') {
        lower_host = lower_host.substr(1, lower_host.size() - 2);
    }
    // localhost and loopback addresses always connect directly, whatever NO_PROXY holds.
    if (lower_host == "localhost") {
        return {};
    }
    std::optional<IpAddress> host_ip = parseIp(lower_host);
    if (host_ip && isLoopback(*host_ip)) {
        return {};
    }
    // The port as text, compared with entry ports in noProxyEntryMatches.
    const std::string port_text = std::to_string(port);
    std::string_view list = env.no_proxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = asciiLower(trimBlanks(list.substr(0, comma)));
        // A trailing comma gives an empty entry, which is skipped.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry == "*") {
            return {};
        }
        if (!entry.empty() && noProxyEntryMatches(entry, lower_host, host_ip, port_text)) {
            return {};
        }
    }
    return proxy;
}

std::string StatusTextFromStatusLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) {
        return {};
    }
    // For example, "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found", and "HTTP/1.1 200\r\n"
    // gives "200".
    line = stripLineEnd(line);
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return {};
    }
    std::string_view version = line.substr(0, blank);
    std::string_view rest = line.substr(blank);
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    // HTTP/2 and later carry no reason phrase, so the standard one stands in.
    if (!version.starts_with("HTTP/1.") && !version.starts_with("HTTP/0.")) {
        // "HTTP/2 404" gives "404 Not Found". A code missing from the table, such as 299, gives
        // "299 " with a trailing space. Text without a leading code is returned unchanged.
        int code = leadingStatusCode(rest);
        if (code == 0) {
            return std::string(rest);
        }
        return std::string(rest.substr(0, 3)) + " " + std::string(standardReasonPhrase(code));
    }
    return std::string(rest);
}

HttpClientSettings HttpClientSettings::FromEnvironment(std::string user_agent) {
    HttpClientSettings settings;
    // An empty user_agent keeps the member's default value.
    if (!user_agent.empty()) {
        settings.user_agent = std::move(user_agent);
    }
    // Empty values are not passed to libcurl (see configure), so its built-in CA settings apply.
    settings.ca_file = envValue("SSL_CERT_FILE");
    settings.ca_path = envValue("SSL_CERT_DIR");
    settings.proxy = ProxyEnvironment::FromEnvironment();
    return settings;
}

// ---- HttpTransfer ----

// What the callbacks of one hop collect.
struct HopCapture {
    std::string status_line;
    // The status code of the header block now being read; a 1xx block leaves it below 200.
    int block_code = 0;
    // Set only by the blank line that ends a block with a code of 200 or more. After that, further
    // header lines are trailers and are ignored.
    bool headers_complete = false;
    bool has_location = false;
    HttpHeaders headers;
    std::string body;
};

// settings is held by reference, so the settings must outlive the transfer. request is owned here,
// which keeps the POST body behind CURLOPT_POSTFIELDS alive for every hop.
struct HttpTransfer::State {
    const HttpClientSettings& settings;
    HttpRequest request;
    const CancelToken* cancel;
    Clock::time_point deadline;

    // Replaced by each followed redirect target, while request.url keeps the caller's URL.
    std::string url; // of the current hop
    HttpMethod method;
    // Cleared when a 301, 302 or 303 redirect turns the request into a GET.
    bool send_content_type = true;
    int redirects = 0;
    bool started = false;

    EasyPtr easy;
    SlistPtr header_list;
    // Registered as libcurl's error buffer and cleared before each hop, so HopDone can tell
    // whether libcurl wrote a message for this hop.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    HopCapture hop;
    // Once this is set, NextHop returns nullptr and Abandon does nothing.
    std::optional<HttpOutcome> outcome;

    State(const HttpClientSettings& s, HttpRequest r, const CancelToken* c, EasyHandlePool* p)
        : settings(s), request(std::move(r)), cancel(c), url(request.url), method(request.method),
          easy(nullptr, EasyDeleter{p}) {
        // A zero or negative timeout means the default. Either way it is capped at
        // kMaxHttpTimeout, and the one deadline covers all hops, including redirects.
        auto timeout = request.timeout;
        if (timeout <= std::chrono::milliseconds::zero()) {
            timeout = kDefaultHttpTimeout;
        }
        deadline = Clock::now() + std::min(timeout, kMaxHttpTimeout);
    }

    void finish(HttpOutcomeKind kind, std::string error) {
        HttpOutcome result;
        result.kind = kind;
        result.error = std::move(error);
        outcome = std::move(result);
    }

    void finishCancelled() {
        finish(HttpOutcomeKind::kNoResponse, "request cancelled");
        // Called only through finish, so outcome is always set here.
        outcome->cancelled = true;
    }

    // The final response's status line and headers, without the body.
    HttpResponse responseHead() {
        HttpResponse response;
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        response.status_code = static_cast<int>(code);
        response.status_text = StatusTextFromStatusLine(hop.status_line);
        response.headers_complete = hop.headers_complete;
        // The headers are moved out of the capture, so this is meant to be called once per
        // outcome.
        response.headers = std::move(hop.headers);
        return response;
    }

    // Whether this hop's answer is a final response whose headers arrived whole: anything but
    // a redirect that would be followed. A proxy's CONNECT answer never counts (its headers are
    // suppressed and it leaves RESPONSE_CODE at 0).
    bool finalHeadersArrived() {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        // This repeats HopDone's checks so that a failure after the final headers keeps the
        // response head.
        if (!hop.headers_complete || code <= 0) {
            return false;
        }
        return !(isFollowedRedirect(code) && hop.has_location);
    }

    void endFailedHop(std::string error, bool cancelled) {
        // If a final head had arrived, the failure becomes kBodyUnreadable and keeps that head;
        // otherwise it is kNoResponse. Either way the easy handle goes back to the pool or is
        // cleaned up, and the header list is freed.
        if (finalHeadersArrived()) {
            HttpOutcome result;
            result.kind = HttpOutcomeKind::kBodyUnreadable;
            result.error = std::move(error);
            result.cancelled = cancelled;
            result.response = responseHead();
            outcome = std::move(result);
        } else {
            finish(HttpOutcomeKind::kNoResponse, std::move(error));
            outcome->cancelled = cancelled;
        }
        easy.reset();
        header_list.reset();
    }

    // The list is rebuilt for every hop, because a redirect can drop Content-Type. Any invalid
    // name or value fails the whole hop, before any handle is created.
    Result<void> buildHeaderList() {
        SlistPtr list;
        bool has_accept = false;
        bool has_expect = false;
        bool has_content_type = false;
        bool has_proxy_connection = false;
        // curl_slist_append returns the head, which is the old head unless the list was empty.
        // release followed by reset moves ownership to that head without freeing anything. On
        // failure the old list stays owned and is freed on return.
        auto append = [&list](const std::string& line) {
            curl_slist* grown = curl_slist_append(list.get(), line.c_str());
            if (grown == nullptr) {
                return false;
            }
            static_cast<void>(list.release());
            list.reset(grown);
            return true;
        };
        for (const auto& [name, value] : request.headers) {
            if (!isHeaderName(name) || !isHeaderValue(value)) {
                return Fail("invalid header field \"" + name + "\"");
            }
            if (equalsIgnoreCase(name, "Content-Type")) {
                if (!send_content_type) {
                    continue;
                }
                has_content_type = true;
            }
            has_accept = has_accept || equalsIgnoreCase(name, "Accept");
            has_expect = has_expect || equalsIgnoreCase(name, "Expect");
            has_proxy_connection =
                has_proxy_connection || equalsIgnoreCase(name, "Proxy-Connection");
            // "Name:" would tell libcurl to drop the field; "Name;" sends it empty.
            std::string line = name;
            line += value.empty() ? ";" : ": ";
            line += value;
            if (!append(line)) {
                return Fail("out of memory");
            }
        }
        // "Name:" removes a field libcurl would add on its own.
        for (auto [present, removal] :
             {std::pair{has_accept, "Accept:"}, std::pair{has_expect, "Expect:"},
              std::pair{has_content_type, "Content-Type:"},
              std::pair{has_proxy_connection, "Proxy-Connection:"}}) {
            // Content-Type is removed even when the caller set it but it was dropped after a
            // redirect, because has_content_type stays false then.
            if (!present && !append(removal)) {
                return Fail("out of memory");
            }
        }
        // The previous list is replaced only when the whole build succeeded.
        header_list = std::move(list);
        return {};
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        // Returning length lets the transfer go on. Returning any other value, here 0, makes
        // libcurl abort it.
        auto* capture = static_cast<HopCapture*>(user);
        std::size_t length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new header block: a 1xx answer, or the answer after it.
            capture->status_line.assign(line);
            capture->headers.clear();
            capture->headers_complete = false;
            capture->has_location = false;
            auto blank = line.find(' ');
            std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank);
            while (!rest.empty() && rest.front() == ' ') {
                rest.remove_prefix(1);
            }
            capture->block_code = leadingStatusCode(rest);
            return length;
        }
        if (capture->headers_complete) {
            return length; // trailers
        }
        std::string_view field = stripLineEnd(line);
        if (field.empty()) {
            // For example, a block from "HTTP/1.1 100 Continue" ends with headers_complete still
            // false.
            capture->headers_complete = capture->block_code >= 200;
            if (capture->headers_complete && conflictingContentLengths(capture->headers)) {
                // Refusing the body also closes the connection, which may hold the rest of it.
                return 0;
            }
            return length;
        }
        // A folded continuation line is joined to the previous value with one space. A leading
        // blank before any header is parsed as an ordinary line.
        if ((field.front() == ' ' || field.front() == '\t') && !capture->headers.empty()) {
            capture->headers.back().second += ' ';
            capture->headers.back().second += trimBlanks(field);
            return length;
        }
        auto colon = field.find(':');
        if (colon == std::string_view::npos) {
            // Lines without a colon are skipped and not reported.
            return length;
        }
        std::string_view name = field.substr(0, colon);
        capture->has_location = capture->has_location || equalsIgnoreCase(name, "Location");
        capture->headers.emplace_back(std::string(name),
                                      std::string(trimBlanks(field.substr(colon + 1))));
        return length;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* capture = static_cast<HopCapture*>(user);
        capture->body.append(data, size * count);
        return size * count;
    }

    // Redirects are not followed by libcurl here. HopDone handles each one, so the method rewrite,
    // the redirect limit and the per-hop proxy choice stay in this code. The && chain stops at the
    // first failing setopt, and the timeout is the time left before the shared deadline.
    Result<void> configure(HttpTransfer* owner, const ParsedUrl& parsed, long timeout_ms) {
        CURL* h = easy.get();
        auto check = [](CURLcode rc) { return rc == CURLE_OK; };
        // CURLOPT_PRIVATE stores the owning transfer on the handle. The header list and error
        // buffer must stay valid until the hop ends, and State keeps both until then.
        bool ok = check(curl_easy_setopt(h, CURLOPT_URL, url.c_str())) &&
                  check(curl_easy_setopt(h, CURLOPT_PRIVATE, owner)) &&
                  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) &&
                  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https")) &&
                  check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) &&
                  check(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L)) &&
                  check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L)) &&
                  check(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip")) &&
                  check(curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                                         static_cast<long>(CURL_HTTP_VERSION_2TLS))) &&
                  check(curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str())) &&
                  check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms)) &&
                  check(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L)) &&
                  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L)) &&
                  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L)) &&
                  check(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
                  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data())) &&
                  check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &State::onHeader)) &&
                  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop)) &&
                  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::onBody)) &&
                  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop)) &&
                  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));
        // Our own choice for this hop; the empty NOPROXY keeps libcurl from applying no_proxy
        // on top of it, and an explicit PROXY keeps it from reading any variable itself.
        std::string proxy = ChooseProxy(settings.proxy, parsed.scheme, parsed.host, parsed.port);
        ok = ok && check(curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str())) &&
             check(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
        // An empty setting leaves libcurl's own CA location in place.
        if (!settings.ca_file.empty()) {
            ok = ok && check(curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str()));
        }
        if (!settings.ca_path.empty()) {
            ok = ok && check(curl_easy_setopt(h, CURLOPT_CAPATH, settings.ca_path.c_str()));
        }
        if (method == HttpMethod::kPost) {
            ok = ok && check(curl_easy_setopt(h, CURLOPT_POST, 1L)) &&
                 check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(request.body.size()))) &&
                 check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
        } else {
            // HTTPGET undoes POST settings left from an earlier hop when a redirect switched to
            // GET.
            ok = ok && check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
        }
        if (!ok) {
            return Fail("cannot configure the libcurl handle");
        }
        return {};
    }
};

HttpTransfer::HttpTransfer(const HttpClientSettings& settings, HttpRequest request,
                           const CancelToken* cancel, EasyHandlePool* pool)
    : state_(std::make_unique<State>(settings, std::move(request), cancel, pool)) {
    EnsureCurlInitialized();
}

EasyHandlePool::~EasyHandlePool() {
    // Only handles kept in the pool are cleaned up here; a handle out on loan returns through
    // Give.
    for (CURL* easy : kept_) {
        curl_easy_cleanup(easy);
    }
}

// Handles are reused in last-in, first-out order. When the pool is empty this makes a new one,
// which can be nullptr.
CURL* EasyHandlePool::Take() {
    if (kept_.empty()) {
        return curl_easy_init();
    }
    CURL* easy = kept_.back();
    kept_.pop_back();
    return easy;
}

void EasyHandlePool::Give(CURL* easy) {
    if (easy == nullptr) {
        return;
    }
    // A handle beyond capacity_ is destroyed instead of kept. curl_easy_reset clears every option,
    // so the next hop starts from a clean handle.
    if (kept_.size() >= capacity_) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    kept_.push_back(easy);
}

HttpTransfer::~HttpTransfer() = default;

bool HttpTransfer::CancelRequested() const {
    return state_->cancel != nullptr && state_->cancel->IsCancelled();
}

CURL* HttpTransfer::NextHop() {
    State& s = *state_;
    // Checks run in this order: parse, cancel, scheme, deadline, headers, handle, configure. Each
    // failure sets an outcome and returns nullptr, which ends Send's loop.
    if (s.outcome) {
        return nullptr;
    }
    const bool first_hop = !s.started;
    s.started = true;
    auto parsed = parseUrl(s.url);
    if (!parsed) {
        // Only the caller's own URL makes the request unbuildable; a bad redirect target is a
        // failure of the exchange.
        s.finish(first_hop ? HttpOutcomeKind::kCannotBuild : HttpOutcomeKind::kNoResponse,
                 parsed.error().message);
        return nullptr;
    }
    if (CancelRequested()) {
        s.finishCancelled();
        return nullptr;
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        s.finish(HttpOutcomeKind::kNoResponse,
                 "unsupported protocol scheme \"" + parsed->scheme + "\"");
        return nullptr;
    }
    // Rounding up keeps a fraction of a millisecond left, such as 0.4 ms, as a 1 ms timeout
    // instead of reading it as already expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        s.finish(HttpOutcomeKind::kNoResponse, "request timed out");
        return nullptr;
    }
    if (auto built = s.buildHeaderList(); !built) {
        s.finish(HttpOutcomeKind::kNoResponse, built.error().message);
        return nullptr;
    }
    s.easy.reset(s.easy.get_deleter().pool != nullptr ? s.easy.get_deleter().pool->Take()
                                                      : curl_easy_init());
    if (!s.easy) {
        s.finish(HttpOutcomeKind::kNoResponse, "cannot create a libcurl handle");
        return nullptr;
    }
    // The capture is reset for this hop, so headers and body from a redirect hop never reach the
    // final response.
    s.hop = HopCapture{};
    s.error_buffer.fill('\0');
    if (auto configured = s.configure(this, *parsed, static_cast<long>(left.count()));
        !configured) {
        s.easy.reset();
        s.finish(HttpOutcomeKind::kNoResponse, configured.error().message);
        return nullptr;
    }
    return s.easy.get();
}

void HttpTransfer::HopDone(CURLcode result) {
    State& s = *state_;
    // A hop that was already ended, for example by Abandon, is ignored.
    if (!s.easy) {
        return;
    }
    if (result != CURLE_OK) {
        std::string error =
            s.error_buffer[0] != '\0' ? s.error_buffer.data() : curl_easy_strerror(result);
        s.endFailedHop(std::move(error), false);
        return;
    }
    long code = 0;
    curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // A hop that ended without a final block, such as one that received only a 100 Continue, fails
    // as incomplete.
    if (!s.hop.headers_complete || code <= 0) {
        s.endFailedHop("incomplete response", false);
        return;
    }
    if (isFollowedRedirect(code) && s.hop.has_location) {
        char* target = nullptr;
        // libcurl fills in REDIRECT_URL, already resolved against the current URL, even though it
        // does not follow the redirect itself.
        curl_easy_getinfo(s.easy.get(), CURLINFO_REDIRECT_URL, &target);
        if (target == nullptr) {
            s.endFailedHop("invalid redirect location", false);
            return;
        }
        // kMaxHttpRedirects redirects are followed; the next redirect ends the request.
        if (s.redirects >= kMaxHttpRedirects) {
            s.endFailedHop("stopped after " + std::to_string(kMaxHttpRedirects) + " redirects",
                           false);
            return;
        }
        ++s.redirects;
        s.url = target;
        // 301, 302 and 303 turn the request into a GET without a body or Content-Type. 307 and 308
        // keep the method and body.
        if (code == 301 || code == 302 || code == 303) {
            s.method = HttpMethod::kGet;
            s.send_content_type = false;
        }
        // With no outcome set, the next NextHop call starts a hop to the new URL.
        s.easy.reset();
        s.header_list.reset();
        return;
    }
    HttpOutcome final_outcome;
    final_outcome.kind = HttpOutcomeKind::kResponse;
    final_outcome.response = s.responseHead();
    final_outcome.response.body = std::move(s.hop.body);
    s.outcome = std::move(final_outcome);
    s.easy.reset();
    s.header_list.reset();
}

void HttpTransfer::Abandon(std::string reason) {
    State& s = *state_;
    if (s.outcome) {
        return;
    }
    // The cancelled flag comes from the token, not from the reason text.
    bool cancelled = CancelRequested();
    // With no handle the hop has no response head, so only kNoResponse is possible.
    if (!s.easy) {
        s.finish(HttpOutcomeKind::kNoResponse, std::move(reason));
        s.outcome->cancelled = cancelled;
        return;
    }
    s.endFailedHop(std::move(reason), cancelled);
}

HttpOutcome HttpTransfer::TakeOutcome() {
    State& s = *state_;
    // Calling this before the transfer has finished gives a kNoResponse outcome. The outcome is
    // moved out of the State.
    if (!s.outcome) {
        s.finish(HttpOutcomeKind::kNoResponse, "transfer not finished");
    }
    return std::move(*s.outcome);
}

// ---- HttpClient ----

void HttpClient::MultiDeleter::operator()(CURLM* multi) const {
    curl_multi_cleanup(multi);
}

HttpClient::HttpClient(std::string user_agent)
    : HttpClient(HttpClientSettings::FromEnvironment(std::move(user_agent))) {}

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {
    EnsureCurlInitialized();
    // multi_ can be null; Send checks this and fails each request instead.
    multi_.reset(curl_multi_init());
}

HttpClient::~HttpClient() = default;

namespace {

// Runs the transfer's current hop on `multi` until it ends or the token is cancelled.
void runHop(CURLM* multi, CURL* easy, HttpTransfer& transfer) {
    // On every exit the handle is removed from the multi handle before HopDone or Abandon, because
    // those release the easy handle.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        transfer.Abandon("cannot start the transfer");
        return;
    }
    for (;;) {
        if (transfer.CancelRequested()) {
            curl_multi_remove_handle(multi, easy);
            transfer.Abandon("request cancelled");
            return;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi, easy);
            transfer.Abandon(curl_multi_strerror(mc));
            return;
        }
        int queued = 0;
        // Messages for other handles are read and dropped; only this hop's DONE message ends the
        // loop.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                CURLcode result = message->data.result;
                curl_multi_remove_handle(multi, easy);
                transfer.HopDone(result);
                return;
            }
        }
        // The poll returns on socket activity, at libcurl's next timer, after kPollCapMs, or when
        // the cancel callback calls curl_multi_wakeup.
        mc = curl_multi_poll(multi, nullptr, 0, kPollCapMs, nullptr);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi, easy);
            transfer.Abandon(curl_multi_strerror(mc));
            return;
        }
    }
}

} // namespace

HttpOutcome HttpClient::Send(const HttpRequest& request, const CancelToken* cancel) {
    // The mutex serializes calls, so the single multi handle runs one transfer at a time.
    std::lock_guard lock(mutex_);
    HttpTransfer transfer(settings_, request, cancel);
    if (!multi_) {
        transfer.Abandon("cannot create a libcurl multi handle");
        return transfer.TakeOutcome();
    }
    // wake is declared after transfer, so it is destroyed first. Its destruction unsubscribes the
    // callback, which keeps a later Cancel from waking the multi handle after this request has
    // returned.
    CancelToken::Subscription wake;
    if (cancel != nullptr) {
        wake = cancel->OnCancel([multi = multi_.get()] { curl_multi_wakeup(multi); });
    }
    while (CURL* easy = transfer.NextHop()) {
        runHop(multi_.get(), easy, transfer);
    }
    return transfer.TakeOutcome();
}

} // namespace vorlan::base
