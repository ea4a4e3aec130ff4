// Process_Client_Log without a network: the status and log line for every upstream outcome, the
// upstream request it builds, the time-out, and the handler in a chain for the failures that
// must never reach the API.
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "common/engine.hpp"
#include "common/middleware.hpp"
#include "vorlan-client-logging-proxy/process_client_log.hpp"

namespace vorlan::logproxy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds an HttpOutcome of the given kind with the same fixed error text every time. The status
// defaults to 0 and the body to empty, so the failure rows below need only the kind.
base::HttpOutcome outcome(base::HttpOutcomeKind kind, int status = 0, std::string body = {}) {
    base::HttpOutcome result;
    result.kind = kind;
    result.error = "libcurl's own words";
    result.response.status_code = status;
    result.response.body = std::move(body);
    return result;
}

// Each kResponse row passes the API's status and body through unchanged, with no error flag and no
// log line, whether the status is 200, 401 or 500. Each failure kind yields 500 or 502, a fixed
// body and a log line naming the failed step. kBodyUnreadable with status 200 still gives 502.
TEST(AnswerForOutcome, EveryOutcomeHasItsStatusBodyAndLine) {
    struct Case {
        std::string name;
        base::HttpOutcome input;
        int status;
        bool error;
        std::string body;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"API took the record", outcome(base::HttpOutcomeKind::kResponse, 200, R"({"ok":1})"), 200,
         false, R"({"ok":1})", ""},
        {"API refused the credential",
         outcome(base::HttpOutcomeKind::kResponse, 401, R"({"error":"api authentication failed"})"),
         401, false, R"({"error":"api authentication failed"})", ""},
        {"API failed", outcome(base::HttpOutcomeKind::kResponse, 500, "not json"), 500, false,
         "not json", ""},
        {"API took it with an empty body", outcome(base::HttpOutcomeKind::kResponse, 201), 201,
         false, "", ""},
        {"URL does not parse", outcome(base::HttpOutcomeKind::kCannotBuild), 500, true,
         "Can't build new proxy request", "Can't build new proxy request [HttpRequest]\n"},
        {"no answer", outcome(base::HttpOutcomeKind::kNoResponse), 502, true,
         "Can't build new proxy request", "Can't build new proxy request [UpstreamClient::Send]\n"},
        // The headers said 200, but the record may not have been kept: still a failure.
        {"body cut off", outcome(base::HttpOutcomeKind::kBodyUnreadable, 200, "partial"), 502, true,
         "Read data from proxy request", "Can't read body [ReadBody]\n"},
    };
    for (const auto& c : cases) {
        // Tags any failed expectation with the row's name, so the loop does not hide which case
        // broke.
        SCOPED_TRACE(c.name);
        const RelayAnswer got = AnswerForOutcome(c.input);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.log_line, c.log_line);
    }
}

TEST(BuildUpstreamRequest, AddressAndPathJoinedAndOnlyTheCredentialHeader) {
    struct Case {
        std::string name;
        std::string address;
        std::string uuid, key, body;
        std::string want_url;
    };
    const std::vector<Case> cases = {
        {"plain", "https://api.example", "c0ffee", "k", R"({"log":"sshd"})",
         "https://api.example/client-logging/api/v1/post"},
        {"trailing slash kept, not folded", "http://h:8080/", "u", "k", "x",
         "http://h:8080//client-logging/api/v1/post"},
        {"address with a base path", "http://h/base", "", "", "",
         "http://h/base/client-logging/api/v1/post"},
    };
    // An unusual value, so the check on got.timeout shows the target's own timeout is carried into
    // the request.
    const milliseconds timeout(1234);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const base::HttpRequest got = BuildUpstreamRequest(RelayTarget{c.address, timeout},
                                                           kClientLogPath, c.uuid, c.key, c.body);
        EXPECT_EQ(got.method, base::HttpMethod::kPost);
        EXPECT_EQ(got.url, c.want_url);
        // Compares the whole header set, so any extra header fails the case. The value is uuid,
        // colon, key: "c0ffee" and "k" give "c0ffee:k", and the empty pair in the third row gives
        // just ":".
        EXPECT_EQ(got.headers, (base::HttpHeaders{{"API_KEY", c.uuid + ":" + c.key}}));
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.timeout, timeout);
    }
}

// The input counts seconds: 3 gives 3 s. Zero, any negative value and the int64 minimum all fall
// back to 5 s. The int64 maximum is clamped to base::kMaxHttpTimeout instead of overflowing when
// converted to milliseconds.
TEST(UpstreamTimeout, NeverUnboundedNeverOverflowing) {
    struct Case {
        std::string name;
        std::int64_t input;
        milliseconds want;
    };
    const std::vector<Case> cases = {
        {"configured", 3, seconds(3)},
        {"zero", 0, seconds(5)},
        {"negative", -7, seconds(5)},
        {"most negative", std::numeric_limits<std::int64_t>::min(), seconds(5)},
        {"huge", std::numeric_limits<std::int64_t>::max(), base::kMaxHttpTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpstreamTimeout(c.input), c.want);
    }
}

// The route's chain as the service builds it, minus the loggers, around a real upstream
// client; requests go through the engine without sockets.
class RelayChain : public ::testing::Test {
protected:
    // Builds a fresh client and engine for each test. The authentication middleware goes in before
    // the route is registered, so it runs first in the chain. An ASSERT failing here returns only
    // from build, not from the calling test.
    void build(std::string address) {
        client_ = std::make_shared<frame::UpstreamClient>(base::HttpClientSettings{});
        engine_ = std::make_unique<frame::Engine>(frame::EngineOptions{});
        // A credential without exactly one colon is answered 401. The fixture's "uuid:key" passes.
        engine_->Use(frame::Authenticate_API(frame::CredentialRule::kExactlyOneColon, 401));
        ASSERT_TRUE(engine_->Handle(
            kClientLogMethod, kClientLogPath,
            Process_Client_Log(RelayTarget{std::move(address), milliseconds(2000)}, client_),
            "Process_Client_Log"));
    }

    // Runs one POST whose body failed to arrive when `body_error` is set.
    void post(frame::Context& ctx, const std::string& body, const std::string& body_error = {}) {
        // parsed_ is a fixture member because ctx.Begin receives its address, so it must stay
        // alive through Dispatch.
        ASSERT_TRUE(frame::ParseRequestTarget(target_, false, parsed_));
        ctx.Begin(frame::RequestHead{"POST", target_, 11, headers_}, &parsed_, "127.0.0.1",
                  &engine_->Trusted());
        // Sets either a body or a body error, never both: a request whose body read succeeded or
        // one whose read failed.
        if (body_error.empty()) {
            ctx.SetBody(body);
        } else {
            ctx.SetBodyError(body_error);
        }
        // Each request gets a fresh io_context, and run() drives the coroutine to completion on
        // this thread. The completion handler keeps any exception, and it is rethrown below, so a
        // throw inside the chain fails the test instead of vanishing.
        boost::asio::io_context io;
        std::exception_ptr failure;
        boost::asio::co_spawn(io, engine_->Dispatch(ctx),
                              [&failure](const std::exception_ptr& e) { failure = e; });
        io.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // The route's path with a query string appended. The tests expect the route to be reached with
    // it.
    std::string target_ = std::string(kClientLogPath) + "?q=1";
    // The header name differs in case from the API_KEY sent upstream. Its value has exactly one
    // colon, as kExactlyOneColon requires.
    std::vector<frame::HeaderField> headers_ = {{"Api_Key", "uuid:key"}};
    frame::RequestTarget parsed_;
    std::shared_ptr<frame::UpstreamClient> client_;
    std::unique_ptr<frame::Engine> engine_;
};

// A failed body read gets a 400 JSON error and one log line. The client's completed count stays 0,
// showing nothing went upstream.
TEST_F(RelayChain, UnreadableBodyIs400AndNothingGoesUpstream) {
    build("http://127.0.0.1:9");
    base::ScopedLogCapture log;
    frame::Context ctx;
    post(ctx, "", "the request body is larger than 1048576 bytes");
    const frame::Answer& answer = ctx.CurrentAnswer();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, R"({"error":"Error processing POST JSON data"})");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Can't process JSON data from client."});
    EXPECT_EQ(client_->Stats().completed, 0U);
}

// Without a scheme the upstream request cannot be built. The result is 500 with the kCannotBuild
// body and line, and no connection is opened.
TEST_F(RelayChain, AddressWithoutSchemeCannotBeBuilt) {
    build("127.0.0.1:9");
    base::ScopedLogCapture log;
    frame::Context ctx;
    post(ctx, R"({"log":"sshd"})");
    const frame::Answer& answer = ctx.CurrentAnswer();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"error":"Can't build new proxy request"})");
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Can't build new proxy request [HttpRequest]"});
    EXPECT_EQ(client_->Stats().connections_opened, 0U);
}

} // namespace
} // namespace vorlan::logproxy
