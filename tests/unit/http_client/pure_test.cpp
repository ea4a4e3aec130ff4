// The parts of the HTTP client that need no server: the proxy choice, the status text and
// the cancel token.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.hpp"

namespace vorlan::base {
namespace {

// Each row gives the proxy settings, the request's scheme, host and port, and the proxy URL that
// ChooseProxy should return, where an empty string means no proxy. The rows cover choosing by
// scheme, loopback bypass and no_proxy matching.
TEST(ChooseProxyTest, Table) {
    // The baseline settings: one proxy for http and one for https, with nothing else set, so any
    // bypass in a row that uses it comes from the host alone.
    const ProxyEnvironment both{"http://hp:3128", "http://sp:3129", ""};
    // Copies the baseline and replaces only no_proxy, so these rows differ from the baseline in
    // that one member and still expect the scheme's proxy when nothing matches.
    auto with_no_proxy = [&](std::string list) {
        ProxyEnvironment env = both;
        env.no_proxy = std::move(list);
        return env;
    };
    struct Case {
        const char* name;
        ProxyEnvironment env;
        const char* scheme;
        const char* host;
        int port;
        const char* want;
    };
    const Case cases[] = {
        {"http uses the http proxy", both, "http", "api.example", 80, "http://hp:3128"},
        {"https uses the https proxy", both, "https", "api.example", 443, "http://sp:3129"},
        {"no proxy for the scheme", {"http://hp:3128", "", ""}, "https", "api.example", 443, ""},
        {"localhost", both, "http", "localhost", 80, ""},
        {"localhost any case", both, "http", "LocalHost", 80, ""},
        {"127.0.0.1", both, "http", "127.0.0.1", 80, ""},
        {"127.1.2.3", both, "https", "127.1.2.3", 443, ""},
        {"::1", both, "http", "::1", 80, ""},
        {"[::1] with brackets", both, "http", "[::1]", 80, ""},
        {"v4-mapped loopback", both, "http", "::ffff:127.0.0.1", 80, ""},
        {"128.0.0.1 is not loopback", both, "http", "128.0.0.1", 80, "http://hp:3128"},
        {"localhost.example is not localhost", both, "http", "localhost.example", 80,
         "http://hp:3128"},
        {"star", with_no_proxy("*"), "http", "api.example", 80, ""},
        {"star among others", with_no_proxy("a.example, *"), "http", "api.example", 80, ""},
        {"exact host", with_no_proxy("api.example"), "http", "api.example", 80, ""},
        {"host matches subdomains", with_no_proxy("example"), "http", "api.example", 80, ""},
        {"host is no bare suffix", with_no_proxy("example"), "http", "apiexample", 80,
         "http://hp:3128"},
        {"dot suffix: subdomain", with_no_proxy(".example"), "http", "api.example", 80, ""},
        {"dot suffix: not the name itself", with_no_proxy(".example"), "http", "example", 80,
         "http://hp:3128"},
        {"star-dot suffix", with_no_proxy("*.example"), "http", "api.example", 80, ""},
        {"list with blanks and case", with_no_proxy(" other.test , API.Example "), "http",
         "api.example", 80, ""},
        {"empty entries", with_no_proxy(",,"), "http", "api.example", 80, "http://hp:3128"},
        {"host:port match", with_no_proxy("api.example:8080"), "http", "api.example", 8080, ""},
        {"host:port other port", with_no_proxy("api.example:8080"), "http", "api.example", 80,
         "http://hp:3128"},
        {"ip", with_no_proxy("192.0.2.7"), "http", "192.0.2.7", 80, ""},
        {"ip other", with_no_proxy("192.0.2.7"), "http", "192.0.2.8", 80, "http://hp:3128"},
        {"ip:port", with_no_proxy("192.0.2.7:81"), "http", "192.0.2.7", 81, ""},
        {"cidr inside", with_no_proxy("10.0.0.0/8"), "https", "10.20.30.40", 443, ""},
        {"cidr outside", with_no_proxy("10.0.0.0/8"), "https", "11.0.0.1", 443, "http://sp:3129"},
        {"cidr odd prefix", with_no_proxy("192.0.2.0/25"), "http", "192.0.2.127", 80, ""},
        {"cidr odd prefix outside", with_no_proxy("192.0.2.0/25"), "http", "192.0.2.128", 80,
         "http://hp:3128"},
        {"cidr does not match names", with_no_proxy("10.0.0.0/8"), "http", "ten.example", 80,
         "http://hp:3128"},
        {"v6 cidr", with_no_proxy("2001:db8::/32"), "http", "2001:db8::5", 80, ""},
        {"v6 ip", with_no_proxy("2001:db8::5"), "http", "[2001:db8::5]", 80, ""},
        {"[v6]:port", with_no_proxy("[2001:db8::5]:8080"), "http", "2001:db8::5", 8080, ""},
        {"bad cidr ignored", with_no_proxy("10.0.0.0/40"), "http", "10.0.0.1", 80,
         "http://hp:3128"},
    };
    for (const auto& c : cases) {
        // Puts the row name into any failure message, so the failing row can be found in the
        // single loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseProxy(c.env, c.scheme, c.host, c.port), c.want);
    }
}

// The expected text is everything after the version, kept exactly as sent, including case, doubled
// blanks and a trailing blank, with either CRLF or a bare LF removed. HTTP/2 lines here carry no
// phrase. For a known code the standard phrase is filled in, so 201 gives "201 Created". An
// unknown code such as 299 keeps its trailing blank. A line that is not a status line gives an
// empty string.
TEST(StatusTextTest, Table) {
    struct Case {
        const char* name;
        std::string_view line;
        const char* want;
    };
    const Case cases[] = {
        {"standard", "HTTP/1.1 200 OK\r\n", "200 OK"},
        {"other phrase kept", "HTTP/1.1 200 Fine\r\n", "200 Fine"},
        {"case kept", "HTTP/1.1 200 Ok\r\n", "200 Ok"},
        {"no phrase", "HTTP/1.1 200\r\n", "200"},
        {"trailing blank kept", "HTTP/1.1 200 \r\n", "200 "},
        {"inner blanks kept", "HTTP/1.1 502 Bad  Gateway \r\n", "502 Bad  Gateway "},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n", "200 OK"},
        {"bare line feed", "HTTP/1.1 200 OK\n", "200 OK"},
        {"h2 gets the standard phrase", "HTTP/2 201 \r\n", "201 Created"},
        {"h2 200", "HTTP/2 200 \r\n", "200 OK"},
        {"h2 unknown code", "HTTP/2 299 \r\n", "299 "},
        {"not a status line", "Content-Type: x\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusTextFromStatusLine(c.line), c.want);
    }
}

// Covers three rules: a callback runs once even if Cancel is called twice, destroying the handle
// returned by OnCancel unsubscribes, and subscribing to a token that is already cancelled runs the
// callback at once.
TEST(CancelTokenTest, CallbacksRunOnceAndNotAfterUnsubscribe) {
    CancelToken token;
    int kept = 0;
    int dropped = 0;
    auto keep = token.OnCancel([&] { ++kept; });
    {
        auto drop = token.OnCancel([&] { ++dropped; });
    }
    EXPECT_FALSE(token.IsCancelled());
    token.Cancel();
    // The second Cancel must not run the callbacks again; kept staying at 1 checks this.
    token.Cancel();
    EXPECT_TRUE(token.IsCancelled());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    // The callback has already run inside OnCancel by the time it returns, so late is checked
    // straight after the call.
    auto after = token.OnCancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "a subscription to a cancelled token runs at once";
}

// Two threads call Cancel on the same token at once, and the callback must still run exactly once.
// The count is atomic because either thread may run it.
TEST(CancelTokenTest, CancelFromAnotherThread) {
    CancelToken token;
    std::atomic<int> calls{0};
    auto subscription = token.OnCancel([&] { calls.fetch_add(1); });
    std::thread canceller([&] { token.Cancel(); });
    token.Cancel();
    // The join makes the canceller's work visible before the count is read.
    canceller.join();
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
} // namespace vorlan::base
