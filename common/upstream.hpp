// The proxies' asynchronous upstream client: libcurl multi handles driven by Asio event loops
// (curl_multi_socket_action), awaited from coroutines.
//
// Why this shape: a server thread must never block on the network, and a thread per request
// does not scale to a thousand waiting clients. Each server event loop that attaches itself
// gets its own "lane": a multi handle driven on that loop, so a request sent from one of its
// coroutines runs start to finish on the loop's own thread, with no hand-off and no lock (the
// way an nginx worker keeps its own upstream pool). Requests from anywhere else go to one lane
// on the client's own thread, started on first use. Each multi handle keeps its connections
// alive across requests, and an HTTP/2 server (offered over TLS) carries many requests on one
// connection.
//
// A request is not tied to whoever awaits it. The per-operation cancellation signal of Asio is
// ignored on purpose: a client that goes away while its request is upstream must not cancel
// the call, because the caller still writes the cache with the outcome. Only an explicit
// base::CancelToken ends a request early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http_client.hpp"

namespace vorlan::frame {

// Idle connections each lane's pool keeps open. There is no cap on connections per host: a burst
// of parallel requests opens as many as it needs (a cap would make libcurl queue the rest,
// their time-outs running), and all but this many are closed once idle. It must exceed the
// number of requests usually in flight: below that, every completion closes a connection that
// the next request opens again (at 1,000 clients, over a thousand connects a second and as
// many sockets left in TIME_WAIT).
inline constexpr long kUpstreamMaxIdleConnections = 1024;

struct UpstreamStats {
    // Requests accepted by Send whose outcome has not yet been handed to the handler's executor.
    std::size_t in_flight = 0;
    // Outcomes handed over so far.
    std::uint64_t completed = 0;
    // New connections that the finished hops had to open (the sum of CURLINFO_NUM_CONNECTS).
    std::uint64_t connections_opened = 0;
};

namespace detail {

// The waiting completion handler, with its type erased so that the worker can queue it.
class UpstreamCompletion {
public:
    virtual ~UpstreamCompletion() = default;
    // Hands `outcome` to the handler through its associated executor; called once, on the
    // lane's thread, which never runs the handler itself (always posted, never inline).
    virtual void Complete(base::HttpOutcome outcome) = 0;
};

template <typename Handler>
class UpstreamCompletionFor final : public UpstreamCompletion {
public:
    explicit UpstreamCompletionFor(Handler handler)
        : work_(boost::asio::make_work_guard(handler)), handler_(std::move(handler)) {}

    void Complete(base::HttpOutcome outcome) override {
        boost::asio::post(work_.get_executor(),
                          boost::asio::append(std::move(handler_), std::move(outcome)));
        work_.reset();
    }

private:
    // Keeps the handler's io_context from running out of work while the request is upstream.
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

} // namespace detail

// One per process, shared by all connections.
class UpstreamClient {
public:
    // `settings` (read from the environment once by the caller) hold for every request. Starts
    // no thread. Does not fail: when libcurl or a thread cannot be set up, every request ends
    // as kNoResponse with the reason, which callers already handle as an outage.
    explicit UpstreamClient(base::HttpClientSettings settings);

    // Ends every request still pending on the client's own lane with kNoResponse "shutting
    // down" (their handlers are still posted, never run or destroyed here) and joins its
    // thread. Every attached loop must have been detached. Must not run concurrently with Send.
    ~UpstreamClient();

    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // Sends `request` and completes with its outcome: redirects, proxy choice, gzip and the
    // whole-request time-out (request.timeout; zero or less means base::kDefaultHttpTimeout)
    // are those of base::HttpTransfer. Never blocks and never throws for a network failure;
    // every failure is an outcome. With the default token, `co_await client.Send(request)`
    // yields the base::HttpOutcome; any other completion token for void(base::HttpOutcome)
    // works too.
    //
    // The handler runs on its associated executor (for a coroutine, the coroutine's own); a
    // handler without one runs on Asio's system executor. The executor's execution context
    // must outlive the request. Asio's cancellation slot is not connected (see the top of this
    // file). Thread-safe: callable from any thread.
    template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void(base::HttpOutcome))
                  CompletionToken = boost::asio::use_awaitable_t<>>
    auto Send(base::HttpRequest request, CompletionToken&& token = {}) {
        return Send(std::move(request), std::shared_ptr<const base::CancelToken>(),
                    std::forward<CompletionToken>(token));
    }

    // As above; cancelling `cancel` (from any thread) ends the request at once with a
    // cancelled kNoResponse (or kBodyUnreadable once the final headers are in). The client
    // keeps the token alive until the request is over.
    template <BOOST_ASIO_COMPLETION_TOKEN_FOR(void(base::HttpOutcome))
                  CompletionToken = boost::asio::use_awaitable_t<>>
    auto Send(base::HttpRequest request, std::shared_ptr<const base::CancelToken> cancel,
              CompletionToken&& token = {}) {
        return boost::asio::async_initiate<CompletionToken, void(base::HttpOutcome)>(
            // Both are moved into submit(); the check cannot see that in an uninstantiated
            // template.
            // NOLINTNEXTLINE(performance-unnecessary-value-param)
            [this](auto handler, base::HttpRequest initiated_request,
                   // NOLINTNEXTLINE(performance-unnecessary-value-param)
                   std::shared_ptr<const base::CancelToken> initiated_cancel) {
                using HandlerType = decltype(handler);
                const boost::asio::execution_context* context = &boost::asio::query(
                    boost::asio::get_associated_executor(handler), boost::asio::execution::context);
                submit(std::make_unique<detail::UpstreamCompletionFor<HandlerType>>(
                           std::move(handler)),
                       std::move(initiated_request), std::move(initiated_cancel), context);
            },
            token, std::move(request), std::move(cancel));
    }

    // Gives `loop` a lane of its own: from now on, requests whose handler runs on `loop` are
    // driven on it. Call on the thread that runs `loop`, before it runs; `loop` must be run by
    // that thread alone (an io_context with concurrency hint 1).
    void AttachLoop(boost::asio::io_context& loop);

    // Ends the lane of `loop`: its pending requests end with kNoResponse "shutting down" (their
    // handlers posted to the stopped loop). Call on the loop's thread after it has stopped and
    // before the io_context is destroyed.
    void DetachLoop(boost::asio::io_context& loop);

    // A snapshot of the counters; thread-safe.
    UpstreamStats Stats() const;

private:
    struct State;

    void submit(std::unique_ptr<detail::UpstreamCompletion> completion, base::HttpRequest request,
                std::shared_ptr<const base::CancelToken> cancel,
                const boost::asio::execution_context* handler_context);

    std::unique_ptr<State> state_;
};

} // namespace vorlan::frame
