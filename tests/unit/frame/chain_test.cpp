// Requests through the engine without sockets: the order of the chain, ending it, the three
// outcomes of dispatch, and what the proxies' middlewares leave in the answer and the logs.
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "common/engine.hpp"
#include "common/middleware.hpp"

namespace vorlan::frame {
namespace {

using boost::asio::awaitable;

// One request's head and target, kept alive for the context that views them.
struct Request {
    // The flag given to ParseRequestTarget is true only for CONNECT. A target that fails to parse
    // marks the test failed but still builds the Request, with parsed left in its default state.
    Request(std::string method_in, std::string target_in, std::vector<HeaderField> headers_in = {})
        : method(std::move(method_in)), target(std::move(target_in)),
          headers(std::move(headers_in)) {
        EXPECT_TRUE(ParseRequestTarget(target, method == "CONNECT", parsed));
    }
    // Head builds a new RequestHead from the stored strings on each call. Any context begun with
    // it must not outlive this Request.
    RequestHead Head() const { return RequestHead{method, target, 11, headers}; }

    std::string method;
    std::string target;
    std::vector<HeaderField> headers;
    RequestTarget parsed;
};

// Runs one request through the whole engine on a private io_context and returns once the coroutine
// has finished. An exception that escapes Dispatch is rethrown here, so a test sees it as an
// ordinary throw. The default remote is the address that the log regexes below expect.
void dispatch(const Engine& engine, Context& ctx, const Request& request,
              std::string_view remote = "192.0.2.1") {
    // Begin has to come before Dispatch. It gets a pointer into request.parsed, which the const
    // reference keeps valid for the whole call.
    ctx.Begin(request.Head(), &request.parsed, remote, &engine.Trusted());
    boost::asio::io_context io;
    std::exception_ptr failure;
    // The completion handler only stores the exception_ptr. That pointer stays null when the
    // coroutine returns normally.
    boost::asio::co_spawn(io, engine.Dispatch(ctx),
                          [&failure](const std::exception_ptr& e) { failure = e; });
    // run returns only when no work is left, that is, when the spawned Dispatch has completed, so
    // nothing is still running after this line.
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A middleware that notes when it runs and when it gets control back.
Handler tracing(std::vector<std::string>& trace, std::string name, bool pass_on = true) {
    // The trace is captured by reference and the name by copy, so the vector must outlive every
    // dispatch that uses this handler.
    return [&trace, name, pass_on](Context& ctx) -> awaitable<void> {
        trace.push_back(name + ">");
        // With pass_on false, "name>" and "name<" end up next to each other in the trace. That is
        // how the tests see whether Next ran.
        if (pass_on) {
            co_await ctx.Next();
        }
        trace.push_back(name + "<");
    };
}

// A terminal handler: it records its name, answers with that name as the body and never calls
// Next.
Handler answering(std::vector<std::string>& trace, std::string name, int status) {
    return [&trace, name, status](Context& ctx) -> awaitable<void> {
        trace.push_back(name);
        ctx.AnswerBytes(status, "text/plain", name);
        co_return;
    };
}

// Use order sets chain order: a, b, c, then the route's handler. b returns without calling Next,
// yet c and final still run after it, and c and a each get control back in reverse order.
TEST(Chain, PassesOnAndComesBack) {
    std::vector<std::string> trace;
    Engine engine({});
    engine.Use(tracing(trace, "a"));
    engine.Use(tracing(trace, "b", /*pass_on=*/false));
    engine.Use(tracing(trace, "c"));
    // Handle's result is asserted, so a rejected registration stops the test before dispatch.
    ASSERT_TRUE(engine.Handle("GET", "/x", answering(trace, "final", 200), "final"));
    Context ctx;
    dispatch(engine, ctx, Request("GET", "/x"));
    // A middleware that does not pass on still lets the rest run after it returns.
    EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "b<", "c>", "final", "c<", "a<"}));
    EXPECT_EQ(ctx.CurrentAnswer().body, "final");
}

// After Abort, neither the middleware registered after it nor the route handler runs. The outer
// middleware still resumes after its Next.
TEST(Chain, AbortEndsTheChainButOuterMiddlewaresComeBack) {
    std::vector<std::string> trace;
    Engine engine({});
    engine.Use(tracing(trace, "outer"));
    engine.Use([&trace](Context& ctx) -> awaitable<void> {
        trace.push_back("stop");
        ctx.AnswerError(403, "no");
        ctx.Abort();
        co_return;
    });
    engine.Use(tracing(trace, "never"));
    ASSERT_TRUE(engine.Handle("GET", "/x", answering(trace, "final", 200), "final"));
    Context ctx;
    dispatch(engine, ctx, Request("GET", "/x"));
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "stop", "outer<"}));
    EXPECT_TRUE(ctx.IsAborted());
    EXPECT_EQ(ctx.Status(), 403);
    // AnswerError wraps the message in a JSON object, so "no" becomes the body {"error":"no"} with
    // the JSON content type checked below.
    EXPECT_EQ(ctx.CurrentAnswer().body, "{\"error\":\"no\"}");
    EXPECT_EQ(ctx.CurrentAnswer().content_type, "application/json; charset=utf-8");
}

// All three requests miss a route: unknown path, known path with another method, and a method with
// no routes at all. Each still runs every middleware and ends with the plain-text 404 answer.
TEST(Dispatch, UnknownPathRunsTheMiddlewaresWith404Preset) {
    std::vector<std::string> trace;
    int seen_status = 0;
    Engine engine({});
    engine.Use([&seen_status](Context& ctx) -> awaitable<void> {
        // Read before Next, so this shows that the 404 status is already set when the first
        // middleware starts.
        seen_status = ctx.Status();
        co_await ctx.Next();
    });
    engine.Use(tracing(trace, "mw"));
    ASSERT_TRUE(engine.Handle("GET", "/x", answering(trace, "final", 200), "final"));

    struct Case {
        std::string name;
        std::string method;
        std::string target;
    };
    for (const Case& c : std::vector<Case>{{"unknown path", "GET", "/y"},
                                           {"known path, other method", "POST", "/x"},
                                           {"method without routes", "HEAD", "/x"}}) {
        SCOPED_TRACE(c.name);
        // The engine, trace and seen_status are shared by all cases, so the trace is cleared and
        // seen_status is overwritten on each pass.
        trace.clear();
        Context ctx;
        dispatch(engine, ctx, Request(c.method, c.target));
        EXPECT_EQ(seen_status, 404);
        EXPECT_EQ(trace, (std::vector<std::string>{"mw>", "mw<"}));
        EXPECT_EQ(ctx.Status(), 404);
        EXPECT_EQ(ctx.CurrentAnswer().content_type, "text/plain");
        EXPECT_EQ(ctx.CurrentAnswer().body, "404 page not found");
    }
}

// With no route, an answer a middleware writes replaces the default 404 text.
TEST(Dispatch, UnknownPathKeepsAMiddlewaresAnswerOrStatus) {
    Engine answers({});
    answers.Use([](Context& ctx) -> awaitable<void> {
        ctx.AnswerError(401, "api authentication failed");
        ctx.Abort();
        co_return;
    });
    Context answered;
    dispatch(answers, answered, Request("GET", "/nowhere"));
    EXPECT_EQ(answered.Status(), 401);
    EXPECT_EQ(answered.CurrentAnswer().body, "{\"error\":\"api authentication failed\"}");

    Engine sets_status({});
    sets_status.Use([](Context& ctx) -> awaitable<void> {
        // Setting only a status keeps that status (418 here) but writes no answer, so Answered
        // stays false and the body stays empty.
        ctx.SetStatus(418);
        co_return;
    });
    Context other;
    dispatch(sets_status, other, Request("GET", "/nowhere"));
    EXPECT_EQ(other.Status(), 418);
    EXPECT_FALSE(other.Answered());
    EXPECT_EQ(other.CurrentAnswer().body, "");
}

// A target that matches a route only with its trailing slash removed gets a redirect. Neither the
// middleware nor the route's handler runs, so the trace stays empty.
TEST(Dispatch, RedirectRunsNoMiddleware) {
    std::vector<std::string> trace;
    Engine engine({});
    engine.Use(tracing(trace, "mw"));
    ASSERT_TRUE(engine.Handle("GET", "/a/:id", answering(trace, "final", 200), "final"));
    ASSERT_TRUE(engine.Handle("POST", "/a/:id", answering(trace, "final", 200), "final"));

    Context get;
    // Worked example: prefix "/base", path "/a/7/" trimmed to "/a/7", query "?q=1" kept, which
    // gives Location "/base/a/7?q=1" and a 301 for GET.
    dispatch(engine, get, Request("GET", "/a/7/?q=1", {{"X-Forwarded-Prefix", "/base"}}));
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(get.Status(), 301);
    EXPECT_EQ(get.CurrentAnswer().headers,
              (std::vector<std::pair<std::string, std::string>>{{"Location", "/base/a/7?q=1"}}));
    EXPECT_EQ(get.CurrentAnswer().body, "<a href=\"/base/a/7?q=1\">Moved Permanently</a>.\n\n");

    Context post;
    // The same redirect for POST gives 307 with an empty body.
    dispatch(engine, post, Request("POST", "/a/7/"));
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(post.Status(), 307);
    EXPECT_EQ(post.CurrentAnswer().body, "");
}

// A handler that sets a status without answering leaves that status (202) as the result, with
// Answered still false.
TEST(Dispatch, RouteWithoutAnswerGivesTheCurrentStatus) {
    Engine engine({});
    ASSERT_TRUE(engine.Handle(
        "GET", "/x",
        [](Context& ctx) -> awaitable<void> {
            ctx.SetStatus(202);
            co_return;
        },
        "final"));
    Context ctx;
    dispatch(engine, ctx, Request("GET", "/x"));
    EXPECT_EQ(ctx.Status(), 202);
    EXPECT_FALSE(ctx.Answered());
}

// The chain both proxies build, with a capturing recovery writer.
struct ProxyChain {
    // Use order: access logger outermost, then Recovery, then the request logger, then
    // authentication, and the route handler innermost. The engine gets the debug flag, no trusted
    // proxies and a callback that discards its text. The writer lambdas capture this, so a
    // ProxyChain has to stay where it was built.
    explicit ProxyChain(CredentialRule rule, bool debug = false)
        : engine(EngineOptions{debug, {}, [](std::string_view) {}}) {
        engine.Use(AccessLogger({false, [this](std::string_view line) { access.append(line); }}));
        engine.Use(Recovery({debug, [this](std::string_view text) { reports.append(text); }}));
        engine.Use(HTTP_Logger(RequestLogForm::kAfterChain));
        // Authentication failures are answered with status 401.
        engine.Use(Authenticate_API(rule, 401));
    }

    Engine engine;
    // Collects every line the access logger writes.
    std::string access;
    // Collects the text Recovery writes for each caught exception.
    std::string reports;
};

// Each case builds a fresh chain and checks what the final handler sees through ctx.Get, the
// status, and the single request-log line.
TEST(Middlewares, AuthenticateStoresTheCredentialForTheFinalHandler) {
    struct Case {
        std::string name;
        CredentialRule rule;
        std::vector<HeaderField> headers;
        int status;
        std::string uuid;
        std::string key;
    };
    // Worked example: under kAnyColons, "c0:k:1" splits at the first colon into uuid "c0" and key
    // "k:1". ":" gives two empty parts but still passes. Lowercase "api_key" is accepted as well
    // as "API_KEY". kExactlyOneColon rejects the same two-colon value.
    const std::vector<Case> cases = {
        {"proxy rule", CredentialRule::kAnyColons, {{"api_key", "c0:k:1"}}, 200, "c0", "k:1"},
        {"colon alone", CredentialRule::kAnyColons, {{"API_KEY", ":"}}, 200, "", ""},
        {"missing header", CredentialRule::kAnyColons, {}, 401, "", ""},
        {"client-logging rule rejects two colons",
         CredentialRule::kExactlyOneColon,
         {{"API_KEY", "c0:k:1"}},
         401,
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyChain chain(c.rule);
        std::string seen;
        ASSERT_TRUE(chain.engine.Handle(
            "GET", "/x",
            [&seen](Context& ctx) -> awaitable<void> {
                // A key that was never set reads as empty, so on success seen always ends in "|".
                seen = std::string(ctx.Get("company_uuid")) + "|" +
                       std::string(ctx.Get("api_key")) + "|" + std::string(ctx.Get("never-set"));
                ctx.AnswerBytes(200, "application/json", "{}");
                co_return;
            },
            "final"));
        // The capture starts after the chain is built. Its messages then hold only what this
        // dispatch logs: exactly one line, whether the request passed or got 401.
        base::ScopedLogCapture log;
        Context ctx;
        dispatch(chain.engine, ctx, Request("GET", "/x", c.headers));
        EXPECT_EQ(ctx.Status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(seen, c.uuid + "|" + c.key + "|");
        } else {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(ctx.CurrentAnswer().body, "{\"error\":\"api authentication failed\"}");
        }
        ASSERT_EQ(log.Messages().size(), 1U);
        // The expected line is a bracketed timestamp in UTC or with an offset, then method, path
        // without query, remote address, status, and a duration with its unit.
        EXPECT_TRUE(std::regex_match(
            log.Messages()[0],
            std::regex(
                R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] GET /x 192\.0\.2\.1 )" +
                std::to_string(c.status) + R"( [0-9.]+(ns|µs|ms|s))")))
            << log.Messages()[0];
    }
}

// A handler that throws before answering ends with an answered 500 and an empty body. The request
// logger, placed after Recovery, writes nothing.
TEST(Middlewares, RecoveryAnswers500AndTheRequestLogStaysSilent) {
    ProxyChain chain(CredentialRule::kAnyColons);
    ASSERT_TRUE(chain.engine.Handle(
        "GET", "/panic",
        [](Context&) -> awaitable<void> {
            throw std::runtime_error("handler broke");
            co_return;
        },
        "panic"));
    ASSERT_TRUE(chain.engine.Handle(
        "GET", "/answered",
        [](Context& ctx) -> awaitable<void> {
            ctx.AnswerBytes(202, "text/plain", "partial");
            throw std::logic_error("after answering");
            co_return;
        },
        "answered"));

    base::ScopedLogCapture log;
    Context ctx;
    dispatch(chain.engine, ctx, Request("GET", "/panic", {{"API_KEY", "a:b"}}));
    EXPECT_EQ(ctx.Status(), 500);
    EXPECT_TRUE(ctx.Answered());
    EXPECT_EQ(ctx.CurrentAnswer().body, "");
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_NE(chain.reports.find(" panic recovered:\nhandler broke\nexception of type "
                                 "std::runtime_error\n\x1b[0m\n"),
              std::string::npos)
        << chain.reports;
    // Outside debug mode, the report never includes the API key's value.
    EXPECT_EQ(chain.reports.find("a:b"), std::string::npos);
    // The access logger sits outside recovery and sees the 500.
    EXPECT_NE(chain.access.find(" | 500 |"), std::string::npos) << chain.access;

    // The same context serves the next request normally, and an earlier answer stands.
    Context again;
    // This handler answered 202 before throwing, so that answer and status stand in place of the
    // 500.
    dispatch(chain.engine, again, Request("GET", "/answered", {{"API_KEY", "a:b"}}));
    EXPECT_EQ(again.Status(), 202);
    EXPECT_EQ(again.CurrentAnswer().body, "partial");
}

// In debug mode, the report begins with the request line and headers. The values of API_KEY and
// Authorization are each replaced by "*", and the exception message follows.
TEST(Middlewares, RecoveryShowsTheMaskedHeadInDebugMode) {
    ProxyChain chain(CredentialRule::kAnyColons, /*debug=*/true);
    ASSERT_TRUE(chain.engine.Handle(
        "GET", "/panic",
        [](Context&) -> awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        },
        "panic"));
    base::ScopedLogCapture log;
    Context ctx;
    dispatch(chain.engine, ctx,
             Request("GET", "/panic?x=1", {{"API_KEY", "a:secret"}, {"Authorization", "Basic s"}}));
    EXPECT_NE(chain.reports.find(" panic recovered:\nGET /panic?x=1 HTTP/1.1\r\nAPI_KEY: *\r\n"
                                 "Authorization: *\nboom\n"),
              std::string::npos)
        << chain.reports;
}

// The kOnArrival form logs before the chain goes on. The handler therefore counts one line when it
// runs.
TEST(Middlewares, OnArrivalLoggerWritesBeforeTheHandlerRuns) {
    Engine engine({});
    engine.Use(HTTP_Logger(RequestLogForm::kOnArrival));
    // Starts at 99, so an unchanged value shows the handler never ran.
    std::size_t lines_when_final_ran = 99;
    base::ScopedLogCapture log;
    ASSERT_TRUE(engine.Handle(
        "POST", "/post",
        [&](Context&) -> awaitable<void> {
            lines_when_final_ran = log.Messages().size();
            co_return;
        },
        "final"));
    Context ctx;
    dispatch(engine, ctx, Request("POST", "/post?q", {{"X-Forwarded-For", "203.0.113.7"}}),
             "::ffff:10.0.0.1");
    EXPECT_EQ(lines_when_final_ran, 1U);
    ASSERT_EQ(log.Messages().size(), 1U);
    EXPECT_TRUE(std::regex_match(log.Messages()[0],
                                 std::regex(R"(\[[-0-9T:Z+]+\] POST /post 10\.0\.0\.1)")))
        << log.Messages()[0];
}

// Begin can be called again on one context, and each call replaces the trust used for
// ClientAddress.
TEST(Context, ClientAddressFollowsTheTrustedProxies) {
    const std::vector<std::string> everyone = {"0.0.0.0/0", "::/0"};
    Engine engine(EngineOptions{false, TrustedProxies::Parse(everyone).value(), {}});
    const Request request("GET", "/", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
    Context ctx;
    ctx.Begin(request.Head(), &request.parsed, "10.0.0.1", &engine.Trusted());
    // With every peer trusted, the leftmost X-Forwarded-For item wins.
    EXPECT_EQ(ctx.ClientAddress(), "203.0.113.7");
    ctx.Begin(request.Head(), &request.parsed, "10.0.0.1", nullptr);
    // With a null trust pointer, the headers are ignored and the peer address is used.
    EXPECT_EQ(ctx.ClientAddress(), "10.0.0.1");
}

} // namespace
} // namespace vorlan::frame
