// The HTTP client against the development API on 127.0.0.1: what goes over the wire, what
// comes back, and how long failures take.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/http_client.hpp"
#include "tests/support/dev_api_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorlan::base {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using test::DevApiProcess;

// Every proxy variable in both letter cases, plus OpenSSL's certificate file and directory
// variables, so that a test sees only what it sets itself.
const std::vector<const char*> kEnvNames = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "NO_PROXY",
    "no_proxy",   "ALL_PROXY",  "all_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Clears the variables the client reads and puts the old values back afterwards, so that the
// machine's own settings never leak into a test and a test's never into the next.
class ScopedEnv {
public:
    // saved_ records only the variables that were set. Every name is then unset, whether it was
    // set or not.
    ScopedEnv() {
        for (const char* name : kEnvNames) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): tests change the environment on one thread
            if (const char* value = std::getenv(name)) {
                saved_[name] = value;
            }
            ::unsetenv(name); // NOLINT(concurrency-mt-unsafe)
        }
    }
    // Names not in saved_ are unset again, which also undoes any Set on a name that was empty when
    // the scope began.
    ~ScopedEnv() {
        for (const char* name : kEnvNames) {
            auto it = saved_.find(name);
            if (it != saved_.end()) {
                ::setenv(name, it->second.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
            } else {
                ::unsetenv(name); // NOLINT(concurrency-mt-unsafe)
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Only names in kEnvNames are put back by the destructor, so Set is meant for those names.
    void Set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    }

private:
    std::map<std::string, std::string> saved_;
};

// The timeout defaults to five seconds; the method is left at HttpRequest's default.
HttpRequest get(std::string url, milliseconds timeout = milliseconds(5000)) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

// The timeout is left at HttpRequest's default; only the method, URL, body and headers are set.
HttpRequest post(std::string url, std::string body, HttpHeaders headers = {}) {
    HttpRequest request;
    request.method = HttpMethod::kPost;
    request.url = std::move(url);
    request.body = std::move(body);
    request.headers = std::move(headers);
    return request;
}

std::vector<std::string> headerNames(const nlohmann::json& recorded) {
    std::vector<std::string> names;
    // The API records headers as [name, value] pairs. Sorting by byte value makes the comparison
    // independent of the order they were sent in, and "API_KEY" sorts before "Accept-Encoding"
    // because "P" is below "c".
    for (const auto& field : recorded["headers"]) {
        names.push_back(field[0].get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The value of the first header whose name is exactly `name`.
std::optional<std::string> header(const nlohmann::json& recorded, std::string_view name) {
    // Names are compared case-sensitively, so "Api_key" does not match "API_KEY". std::nullopt
    // lets a test check that a header is absent.
    for (const auto& field : recorded["headers"]) {
        if (field[0].get<std::string>() == name) {
            return field[1].get<std::string>();
        }
    }
    return std::nullopt;
}

std::string kindName(HttpOutcomeKind kind) {
    // Comparing kinds as words makes a failing EXPECT_EQ print a readable name rather than an enum
    // value. "?" covers any value outside the four listed.
    switch (kind) {
    case HttpOutcomeKind::kResponse:
        return "response";
    case HttpOutcomeKind::kCannotBuild:
        return "cannot build";
    case HttpOutcomeKind::kNoResponse:
        return "no response";
    case HttpOutcomeKind::kBodyUnreadable:
        return "body unreadable";
    }
    return "?";
}

// One development API for the whole suite; each test starts from a reset server.
class HttpClientTest : public ::testing::Test {
protected:
    // The process is started once for the suite. release() hands it to the raw static pointer,
    // which TearDownTestSuite deletes. A failed ASSERT here only leaves this function, and SetUp's
    // null check then fails each test.
    static void SetUpTestSuite() {
        auto started = DevApiProcess::Start();
        ASSERT_TRUE(started) << started.error().message;
        api_ = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(api_, nullptr);
        // Reset clears the scripted rules and the recorded requests, so each test counts only its
        // own requests.
        auto reset = api_->Reset();
        ASSERT_TRUE(reset) << reset.error().message;
    }

    static std::string url(std::string_view path) { return api_->Url() + std::string(path); }

    // A rule is JSON telling the API how to answer one path. The returned id is checked for
    // success but not kept.
    static void script(std::string_view rule) {
        auto id = api_->Script(rule);
        ASSERT_TRUE(id) << id.error().message;
    }

    static nlohmann::json requests() {
        auto recorded = api_->Requests();
        EXPECT_TRUE(recorded) << recorded.error().message;
        // On failure this returns an empty array, so later size checks fail instead of indexing a
        // missing result.
        return recorded ? *recorded : nlohmann::json::array();
    }

    // Each test object clears the client's environment variables for its whole lifetime.
    ScopedEnv env_;
    static DevApiProcess* api_;
};

DevApiProcess* HttpClientTest::api_ = nullptr;

TEST_F(HttpClientTest, StatusTextIsTheStatusLineAfterTheVersion) {
    struct Case {
        const char* name;
        const char* rule;
        int want_code;
        const char* want_text;
    };
    // "reason": null sends no phrase, so the text is only the code. An empty phrase still keeps
    // the space after the code.
    const Case cases[] = {
        {"standard phrase", R"({"path":"/s1"})", 200, "200 OK"},
        {"other phrase", R"({"path":"/s2","reason":"Fine"})", 200, "200 Fine"},
        {"no phrase", R"({"path":"/s3","reason":null})", 200, "200"},
        {"empty phrase", R"({"path":"/s4","reason":""})", 200, "200 "},
        {"error status", R"({"path":"/s5","status":502,"reason":"Bad Gateway"})", 502,
         "502 Bad Gateway"},
    };
    HttpClient client;
    // Each case's rule is scripted for /s1 to /s5 in order, so index must advance with the cases.
    int index = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.rule);
        auto outcome = client.Send(get(url("/s" + std::to_string(index++))));
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.status_code, c.want_code);
        EXPECT_EQ(outcome.response.status_text, c.want_text);
        EXPECT_TRUE(outcome.response.headers_complete);
    }
}

TEST_F(HttpClientTest, RequestHeadersAreTheCallersPlusTheStandardOnes) {
    HttpClient client("vorlan-test/1.2");
    struct Case {
        const char* name;
        HttpRequest request;
        std::vector<std::string> want_names;
        std::string want_body;
    };
    HttpRequest plain_get = get(url("/h"));
    // A header with an empty value is still sent, as X-Empty in the first case's names shows.
    plain_get.headers = {{"API_KEY", "demo-company:demo-key"}, {"X-Empty", ""}};
    // The client adds Host, User-Agent and Accept-Encoding, plus Content-Length for a POST, even
    // an empty one. It adds no Accept, no Content-Type of its own, and no Expect, even for the 2
    // MiB body (2 << 20 = 2,097,152 bytes). The caller's headers keep their spelling.
    const Case cases[] = {
        {"GET: no Accept, no Content-Type",
         plain_get,
         {"API_KEY", "Accept-Encoding", "Host", "User-Agent", "X-Empty"},
         ""},
        {"POST: no Content-Type or Expect added",
         post(url("/h"), "{\"remote\":\"x\"}", {{"API_KEY", "u:k"}}),
         {"API_KEY", "Accept-Encoding", "Content-Length", "Host", "User-Agent"},
         "{\"remote\":\"x\"}"},
        {"POST with the caller's Content-Type",
         post(url("/h"), "{}", {{"Api_key", "u:k"}, {"Content-Type", "application/json"}}),
         {"Accept-Encoding", "Api_key", "Content-Length", "Content-Type", "Host", "User-Agent"},
         "{}"},
        {"empty POST",
         post(url("/h"), "", {{"API_KEY", "u:k"}}),
         {"API_KEY", "Accept-Encoding", "Content-Length", "Host", "User-Agent"},
         ""},
        {"large POST gets no Expect",
         post(url("/h"), std::string(2 << 20, 'x')),
         {"Accept-Encoding", "Content-Length", "Host", "User-Agent"},
         std::string(2 << 20, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting per case leaves exactly one recorded request, the one this case sends.
        ASSERT_TRUE(api_->Reset());
        script(R"({"path":"/h","body":"ok"})");
        auto outcome = client.Send(c.request);
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.body, "ok");
        auto recorded = requests();
        ASSERT_EQ(recorded.size(), 1u);
        const auto& seen = recorded[0];
        EXPECT_EQ(headerNames(seen), c.want_names);
        EXPECT_EQ(seen["method"], c.request.method == HttpMethod::kPost ? "POST" : "GET");
        EXPECT_EQ(seen["version"], "HTTP/1.1");
        EXPECT_EQ(header(seen, "User-Agent"), "vorlan-test/1.2");
        EXPECT_EQ(header(seen, "Accept-Encoding"), "gzip");
        for (const auto& [name, value] : c.request.headers) {
            EXPECT_EQ(header(seen, name), value) << name;
        }
        if (c.request.method == HttpMethod::kPost) {
            // Content-Length is checked only for POST; the GET case's names show that no length is
            // sent for a GET.
            EXPECT_EQ(header(seen, "Content-Length"), std::to_string(c.want_body.size()));
            // The body is compared by size, since the large case's body is 2 MiB.
            EXPECT_EQ(seen["body"].get<std::string>().size(), c.want_body.size());
        }
    }
}

TEST_F(HttpClientTest, DefaultUserAgentNamesTheProgram) {
    HttpClient client;
    auto outcome = client.Send(get(url("/ua")));
    // Any answer will do, even for the unscripted path; only the recorded request's User-Agent
    // matters.
    ASSERT_NE(outcome.kind, HttpOutcomeKind::kNoResponse) << outcome.error;
    auto recorded = requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(header(recorded[0], "User-Agent").value_or("").starts_with("vorlan/"));
}

TEST_F(HttpClientTest, GzipIsDecodedAndHeadersAreReturned) {
    // The API compresses the body. The client returns it decoded, while the headers come back as
    // received, Content-Encoding included.
    script(R"({"path":"/gz","gzip":true,"body":"{\"public_key\":\"ssh-ed25519 AAAA\"}\n",
               "headers":[["X-Trace","abc"]]})");
    HttpClient client;
    auto outcome = client.Send(get(url("/gz")));
    ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
    EXPECT_EQ(outcome.response.body, "{\"public_key\":\"ssh-ed25519 AAAA\"}\n");
    const auto& headers = outcome.response.headers;
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>("Content-Encoding", "gzip")),
              headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>("X-Trace", "abc")),
              headers.end());
}

TEST_F(HttpClientTest, ConnectionIsReusedAcrossRequests) {
    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        // A POST in the middle shows that reuse survives a change of method.
        auto outcome = client.Send(i == 1 ? post(url("/k"), "x") : get(url("/k")));
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
    }
    auto recorded = requests();
    ASSERT_EQ(recorded.size(), 3u);
    // "conn" identifies the server-side connection, so equal values for all three requests mean
    // one connection carried them all.
    EXPECT_EQ(recorded[0]["conn"], recorded[1]["conn"]);
    EXPECT_EQ(recorded[1]["conn"], recorded[2]["conn"]);
}

TEST_F(HttpClientTest, RedirectChains) {
    struct Case {
        const char* name;
        int redirects;
        HttpOutcomeKind want;
    };
    // With n scripted redirects the API sees n + 1 requests. Ten redirect answers mean the
    // original request plus nine followed hops, and the tenth redirect answer fails the call
    // instead of being followed.
    const Case cases[] = {
        {"one", 1, HttpOutcomeKind::kResponse},
        {"nine are followed", 9, HttpOutcomeKind::kResponse},
        {"a tenth redirect answer fails", 10, HttpOutcomeKind::kNoResponse},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(R"({"path":"/r","body":"final","redirects":)" + std::to_string(c.redirects) + "}");
        HttpRequest request = get(url("/r"));
        request.headers = {{"API_KEY", "u:k"}};
        auto outcome = client.Send(request);
        EXPECT_EQ(kindName(outcome.kind), kindName(c.want)) << outcome.error;
        auto recorded = requests();
        if (c.want == HttpOutcomeKind::kResponse) {
            EXPECT_EQ(outcome.response.status_code, 200);
            EXPECT_EQ(outcome.response.body, "final");
            EXPECT_EQ(recorded.size(), static_cast<std::size_t>(c.redirects) + 1);
        } else {
            EXPECT_EQ(outcome.response.status_code, 0) << "a redirect is no final status";
            EXPECT_EQ(recorded.size(), 10u) << "the tenth redirect is not followed";
        }
        for (const auto& seen : recorded) {
            // The caller's API_KEY is sent again on every hop, and on every recorded request even
            // when the chain fails.
            EXPECT_EQ(header(seen, "API_KEY"), "u:k") << "re-sent on every hop";
        }
    }
}

TEST_F(HttpClientTest, RedirectMethodRules) {
    struct Case {
        int status;
        const char* want_method;
        bool want_body;
    };
    // 301, 302 and 303 turn the POST into a GET and drop the body together with its Content-Type
    // and Content-Length. 307 and 308 repeat the same method and body. API_KEY is kept in both
    // cases.
    const Case cases[] = {
        {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
        {307, "POST", true}, {308, "POST", true},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(api_->Reset());
        script(R"({"path":"/m","body":"done","redirects":1,"redirect_status":)" +
               std::to_string(c.status) + "}");
        auto outcome = client.Send(
            post(url("/m"), "abc", {{"API_KEY", "u:k"}, {"Content-Type", "text/plain"}}));
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        auto recorded = requests();
        ASSERT_EQ(recorded.size(), 2u);
        const auto& second = recorded[1];
        // The API's first redirect points to the same path with "?hop=1", which tells the followed
        // request apart from the original.
        EXPECT_EQ(second["target"], "/m?hop=1");
        EXPECT_EQ(second["method"], c.want_method);
        EXPECT_EQ(second["body"], c.want_body ? "abc" : "");
        EXPECT_EQ(header(second, "Content-Type").has_value(), c.want_body);
        EXPECT_EQ(header(second, "Content-Length").has_value(), c.want_body);
        EXPECT_EQ(header(second, "API_KEY"), "u:k");
    }
}

TEST_F(HttpClientTest, OnlyTheFiveRedirectCodesWithALocationAreFollowed) {
    struct Case {
        const char* name;
        const char* rule;
        int want_status;
    };
    // 300 and 305 carry a Location and are still returned as final answers, as is a 302 without
    // one. In each case exactly one request reaches the API.
    const Case cases[] = {
        {"300 is final", R"({"path":"/o","status":300,"headers":[["Location","/elsewhere"]]})",
         300},
        {"305 is final", R"({"path":"/o","status":305,"headers":[["Location","/elsewhere"]]})",
         305},
        {"302 without Location is final", R"({"path":"/o","status":302})", 302},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(c.rule);
        auto outcome = client.Send(get(url("/o")));
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.status_code, c.want_status);
        EXPECT_EQ(requests().size(), 1u);
    }
}

TEST_F(HttpClientTest, BuildFailuresAndUnsupportedSchemes) {
    struct Case {
        const char* name;
        std::string url;
        HttpOutcomeKind want;
    };
    // URLs that cannot be parsed (a space, no scheme, empty, a port above 65535) fail as
    // kCannotBuild. Well-formed URLs with an unsupported scheme fail later, as kNoResponse. Scheme
    // names are matched regardless of case.
    const Case cases[] = {
        {"space", "http://127.0.0.1:1/a b", HttpOutcomeKind::kCannotBuild},
        {"no scheme", "127.0.0.1:8080/x", HttpOutcomeKind::kCannotBuild},
        {"no scheme, host name", "api.example/x", HttpOutcomeKind::kCannotBuild},
        {"empty", "", HttpOutcomeKind::kCannotBuild},
        {"bad port", "http://127.0.0.1:99999/x", HttpOutcomeKind::kCannotBuild},
        {"ftp", "ftp://127.0.0.1:1/x", HttpOutcomeKind::kNoResponse},
        {"file", "file:///etc/hostname", HttpOutcomeKind::kNoResponse},
        {"unknown scheme", "gopherx://127.0.0.1/x", HttpOutcomeKind::kNoResponse},
        {"upper-case scheme works", "HTTP://127.0.0.1:" + std::to_string(api_->Port()) + "/u",
         HttpOutcomeKind::kResponse},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = client.Send(get(c.url));
        EXPECT_EQ(kindName(outcome.kind), kindName(c.want)) << outcome.error;
        if (c.want != HttpOutcomeKind::kResponse) {
            // Every failure carries a non-empty error message.
            EXPECT_FALSE(outcome.error.empty());
        }
    }
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsATransportFailure) {
    // The 302 is neither followed to a file: URL nor handed back as an answer; the whole call
    // fails as a transport failure.
    script(R"({"path":"/to-file","status":302,"headers":[["Location","file:///etc/hostname"]]})");
    HttpClient client;
    auto outcome = client.Send(get(url("/to-file")));
    EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kNoResponse));
}

TEST_F(HttpClientTest, BodyFailureIsToldApartFromNoAnswer) {
    struct Case {
        const char* name;
        const char* rule;
        HttpOutcomeKind want;
    };
    // kNoResponse means no status line arrived. kBodyUnreadable means status and headers arrived
    // but the body did not: the status text is "200 OK", headers_complete is true, and the body is
    // emptied rather than left partial. "auto_headers": false stops the API adding its own
    // Content-Length, so only the conflicting values are sent.
    const Case cases[] = {
        {"closed without answer", R"({"path":"/f","close":true})", HttpOutcomeKind::kNoResponse},
        {"body cut short", R"({"path":"/f","body":"short","headers":[["Content-Length","100"]]})",
         HttpOutcomeKind::kBodyUnreadable},
        {"gzip body that is not gzip",
         R"({"path":"/f","body":"plain","headers":[["Content-Encoding","gzip"]]})",
         HttpOutcomeKind::kBodyUnreadable},
        // libcurl would end the body after the last length given: 3 bytes of 7.
        {"two Content-Length fields that differ",
         R"({"path":"/f","body":"{\"a\":1}","auto_headers":false,)"
         R"("headers":[["Content-Length","7"],["Content-Length","3"]]})",
         HttpOutcomeKind::kBodyUnreadable},
        {"a Content-Length list that differs",
         R"({"path":"/f","body":"{\"a\":1}","auto_headers":false,)"
         R"("headers":[["Content-Length","3, 7"]]})",
         HttpOutcomeKind::kBodyUnreadable},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(c.rule);
        auto outcome = client.Send(get(url("/f")));
        EXPECT_EQ(kindName(outcome.kind), kindName(c.want)) << outcome.error;
        EXPECT_FALSE(outcome.cancelled);
        if (c.want == HttpOutcomeKind::kBodyUnreadable) {
            EXPECT_EQ(outcome.response.status_text, "200 OK");
            EXPECT_TRUE(outcome.response.headers_complete);
            EXPECT_TRUE(outcome.response.body.empty());
        }
    }

    // The same length given more than once is still one length.
    ASSERT_TRUE(api_->Reset());
    // Both fields and both list items give 7, so the length is unambiguous and the 7-byte body is
    // returned whole.
    script(R"({"path":"/f","body":"{\"a\":1}","auto_headers":false,)"
           R"("headers":[["Content-Length","7"],["Content-Length","7, 7"]]})");
    auto same = client.Send(get(url("/f")));
    EXPECT_EQ(kindName(same.kind), kindName(HttpOutcomeKind::kResponse)) << same.error;
    EXPECT_EQ(same.response.body, R"({"a":1})");
}

TEST_F(HttpClientTest, TimeOutCoversHeadersBodyAndRedirects) {
    struct Case {
        const char* name;
        const char* rule;
        HttpOutcomeKind want;
    };
    const Case cases[] = {
        {"slow headers", R"({"path":"/t","delay_headers":3})", HttpOutcomeKind::kNoResponse},
        {"slow body", R"({"path":"/t","body":"0123456789","trickle":0.5})",
         HttpOutcomeKind::kBodyUnreadable},
        {"body after a pause", R"({"path":"/t","body":"x","delay_body":3})",
         HttpOutcomeKind::kBodyUnreadable},
        // Each hop is quick; only a deadline for the whole chain catches it.
        {"redirect hops add up", R"({"path":"/t","redirects":8,"hop_delay":0.2})",
         HttpOutcomeKind::kNoResponse},
    };
    // The timeout covers the whole call: waiting for headers, reading the body, and every redirect
    // hop together.
    const milliseconds timeout(700);
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(c.rule);
        auto start = Clock::now();
        auto outcome = client.Send(get(url("/t"), timeout));
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_EQ(kindName(outcome.kind), kindName(c.want)) << outcome.error;
        // The lower bound shows the client waited out the timeout rather than giving up early. The
        // upper bound allows half a second of slack.
        EXPECT_GE(took, timeout - milliseconds(50));
        EXPECT_LT(took, timeout + milliseconds(500));
    }
}

TEST_F(HttpClientTest, ZeroOrNegativeTimeOutIsTheDefaultBound) {
    // The headers are scripted to come later than the default bound, so only that bound can end
    // the call.
    script(R"({"path":"/slow","delay_headers":8})");
    HttpClient client;
    auto start = Clock::now();
    // A negative timeout is replaced by kDefaultHttpTimeout rather than meaning "no wait", as the
    // timing checks below require.
    auto outcome = client.Send(get(url("/slow"), milliseconds(-1000)));
    auto took = Clock::now() - start;
    EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kNoResponse));
    EXPECT_GE(took, kDefaultHttpTimeout - milliseconds(50));
    EXPECT_LT(took, kDefaultHttpTimeout + milliseconds(1000));
}

TEST_F(HttpClientTest, CancelInFlightReturnsAtOnce) {
    struct Case {
        const char* name;
        const char* rule;
        HttpOutcomeKind want;
    };
    const Case cases[] = {
        {"waiting for headers", R"({"path":"/c","delay_headers":10})",
         HttpOutcomeKind::kNoResponse},
        {"reading a slow body", R"({"path":"/c","body":"0123456789","trickle":1})",
         HttpOutcomeKind::kBodyUnreadable},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(c.rule);
        CancelToken token;
        // The sender thread records its return time itself, so the time spent in join after Send
        // returns is not counted as reaction time.
        std::promise<Clock::time_point> returned;
        auto returned_at = returned.get_future();
        HttpOutcome outcome;
        std::thread sender([&] {
            // A 20-second timeout means only the cancel can end this call within the test's
            // limits.
            outcome = client.Send(get(url("/c"), milliseconds(20000)), &token);
            returned.set_value(Clock::now());
        });
        // Wait until the request is at the server and (for the body case) the headers are in.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // The loop polls for up to 5 s until the API has recorded the request. The extra 300 ms
        // then lets the body case receive its headers, so the cancel lands during the body.
        while (requests().empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        std::this_thread::sleep_for(milliseconds(300));
        auto cancelled_at = Clock::now();
        token.Cancel();
        sender.join();
        // The future holds a value because join has already returned.
        auto reaction = std::chrono::duration_cast<milliseconds>(returned_at.get() - cancelled_at);
        EXPECT_LT(reaction, milliseconds(100));
        // Which kind comes back depends on the phase the cancel interrupts; cancelled is set in
        // both phases.
        EXPECT_EQ(kindName(outcome.kind), kindName(c.want)) << outcome.error;
        EXPECT_TRUE(outcome.cancelled);
    }
}

TEST_F(HttpClientTest, CancelledBeforeStartFailsWithoutConnecting) {
    HttpClient client;
    CancelToken token;
    token.Cancel();
    // Because the token is already cancelled, nothing reaches the API and the call fails at once
    // with cancelled set.
    auto outcome = client.Send(post(url("/never"), "x"), &token);
    EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kNoResponse));
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_TRUE(requests().empty());

    // The same client still works for a request with an open token.
    CancelToken open;
    // A cancel affects only the call that was given that token.
    EXPECT_EQ(client.Send(get(url("/after")), &open).kind, HttpOutcomeKind::kResponse);
}

// The development API doubles as the forward proxy: a request that went through it arrives
// in absolute form ("http://vorlan.test/p"); a CONNECT shows an https request's tunnel.
TEST_F(HttpClientTest, ProxyVariables) {
    // The proxy variables point at the API itself. direct_url and local_url reach the API without
    // any proxy.
    const std::string proxy = api_->Url();
    const std::string direct_url = "http://127.0.0.1:" + std::to_string(api_->Port()) + "/p";
    const std::string local_url = "http://localhost:" + std::to_string(api_->Port()) + "/p";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        std::string url;
        std::string want_target; // "" = nothing reached the proxy or the server
    };
    const Case cases[] = {
        {"http_proxy", {{"http_proxy", proxy}}, "http://vorlan.test/p", "http://vorlan.test/p"},
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, "http://vorlan.test/p", "http://vorlan.test/p"},
        {"upper case wins",
         {{"HTTP_PROXY", proxy}, {"http_proxy", "http://127.0.0.1:1"}},
         "http://vorlan.test/p",
         "http://vorlan.test/p"},
        {"https_proxy tunnels",
         {{"https_proxy", proxy}},
         "https://vorlan.test/p",
         "vorlan.test:443"},
        {"https_proxy not used for http", {{"https_proxy", proxy}}, "http://vorlan.test/p", ""},
        {"ALL_PROXY ignored",
         {{"ALL_PROXY", proxy}, {"all_proxy", proxy}},
         "http://vorlan.test/p",
         ""},
        {"127.0.0.1 never proxied", {{"http_proxy", "http://127.0.0.1:1"}}, direct_url, "/p"},
        {"localhost never proxied", {{"HTTP_PROXY", "http://127.0.0.1:1"}}, local_url, "/p"},
        {"NO_PROXY name",
         {{"http_proxy", proxy}, {"NO_PROXY", "vorlan.test"}},
         "http://vorlan.test/p",
         ""},
        {"no_proxy suffix",
         {{"http_proxy", proxy}, {"no_proxy", ".test"}},
         "http://vorlan.test/p",
         ""},
        {"NO_PROXY for another host",
         {{"http_proxy", proxy}, {"NO_PROXY", "other.test"}},
         "http://vorlan.test/p",
         "http://vorlan.test/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
        }
        // The client reads the environment when it is built, so it must be created after env.Set.
        HttpClient client; // reads the environment now
        HttpRequest request = get(c.url, milliseconds(3000));
        request.headers = {{"API_KEY", "u:k"}};
        auto outcome = client.Send(request);
        auto recorded = requests();
        if (c.want_target.empty()) {
            EXPECT_TRUE(recorded.empty()) << recorded.dump();
            EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kNoResponse));
            continue;
        }
        ASSERT_EQ(recorded.size(), 1u) << outcome.error;
        EXPECT_EQ(recorded[0]["target"], c.want_target);
        // The API records the CONNECT but does not open a tunnel, so there is no origin answer to
        // check.
        if (recorded[0]["method"] == "CONNECT") {
            // The proxy refused the tunnel: no answer from the origin.
            EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kNoResponse));
            continue;
        }
        EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kResponse)) << outcome.error;
        EXPECT_EQ(header(recorded[0], "API_KEY"), "u:k");
        // Requests sent through the proxy carry the caller's headers but no Proxy-Connection
        // header.
        EXPECT_FALSE(header(recorded[0], "Proxy-Connection").has_value());
    }
}

// Puts `ca` into `dir` under the name OpenSSL looks a CA up by in a certificate directory
// ("<subject hash>.0"), as `openssl rehash` would.
Result<void> makeHashedCertDir(const std::filesystem::path& ca, const std::filesystem::path& dir) {
    // The unique_ptr deleters free the BIO and the certificate on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(ca.c_str(), "r"), &BIO_free);
    if (!file) {
        return Fail("cannot open " + ca.string());
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) {
        return Fail("cannot read " + ca.string());
    }
    std::array<char, 16> name{};
    // The subject hash is printed as eight hex digits plus ".0". The 16-byte array holds that with
    // room to spare.
    std::snprintf(name.data(), name.size(), "%08lx.0", X509_subject_name_hash(cert.get()));
    std::error_code error;
    // The directory may already exist. copy_file reports into the same error code, and that code
    // alone decides the result.
    std::filesystem::create_directories(dir, error);
    std::filesystem::copy_file(ca, dir / name.data(), error);
    if (error) {
        return Fail(error.message());
    }
    return {};
}

// Members are destroyed in reverse order, so the API process stops before the certificates'
// temporary directory is removed and before the environment is restored.
class HttpClientTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::Create();
        ASSERT_TRUE(dir) << dir.error().message;
        dir_ = std::make_unique<test::TempDir>(std::move(*dir));
        // The generated CA signs the API's certificate; the client trusts it only through the
        // variables the tests set.
        auto certs = test::MakeTestCertificates(dir_->Path());
        ASSERT_TRUE(certs) << certs.error().message;
        certs_ = *certs;
        test::DevApiOptions options;
        options.tls_cert = certs_.cert;
        options.tls_key = certs_.key;
        auto started = DevApiProcess::Start(options);
        ASSERT_TRUE(started) << started.error().message;
        api_ = std::move(*started);
    }

    ScopedEnv env_;
    std::unique_ptr<test::TempDir> dir_;
    test::TestCertificates certs_;
    std::unique_ptr<DevApiProcess> api_;
};

TEST_F(HttpClientTlsTest, TrustsTheCaFromSslCertFileOnly) {
    const std::string port = std::to_string(api_->Port());
    {
        // A client built before SSL_CERT_FILE is set does not trust the test CA, so the handshake
        // fails and no request is recorded.
        HttpClient untrusting;
        auto outcome = untrusting.Send(get("https://localhost:" + port + "/x"));
        EXPECT_EQ(kindName(outcome.kind), kindName(HttpOutcomeKind::kNoResponse));
    }
    env_.Set("SSL_CERT_FILE", certs_.ca.string());
    HttpClient client;
    // Both a host name and an IP address must pass verification with the same certificate. The
    // unscripted path answers 404.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto outcome = client.Send(post("https://" + host + ":" + port + "/x", "b"));
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.status_text, "404 Not Found");
    }
    auto recorded = api_->Requests();
    ASSERT_TRUE(recorded);
    // Only the two trusted POSTs reach the API.
    ASSERT_EQ(recorded->size(), 2u) << "the untrusted handshake sent no request";
    EXPECT_EQ((*recorded)[0]["tls"], true);
}

TEST_F(HttpClientTlsTest, TrustsACertificateDirectoryFromSslCertDir) {
    const std::filesystem::path cert_dir = *dir_ / "certs";
    auto made = makeHashedCertDir(certs_.ca, cert_dir);
    ASSERT_TRUE(made) << made.error().message;
    // SSL_CERT_DIR is set after the hashed file is in place and before the client is built, which
    // is when the environment is read.
    env_.Set("SSL_CERT_DIR", cert_dir.string());
    HttpClient client;
    auto outcome = client.Send(get("https://localhost:" + std::to_string(api_->Port()) + "/x"));
    ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
}

} // namespace
} // namespace vorlan::base
