// The proxies' asynchronous upstream client: one thread drives a single libcurl multi handle for
// every request of the process, and coroutines on any io_context thread await the outcomes.
//
// Why this shape: a server thread must never block on the network, and a thread per request
// does not scale to a thousand waiting clients. One multi handle also gives one connection
// cache, so connections to the API stay alive across requests and an HTTP/2 server (offered
// over TLS) carries many requests on one connection.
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http_client.hpp"

namespace vorlan::frame {

// Idle connections the shared pool keeps open. There is no cap on connections per host: a burst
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
    // worker thread, which never runs the handler itself.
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
    // Starts the worker thread. `settings` (read from the environment once by the caller) hold
    // for every request. Does not fail: when libcurl or the thread cannot be set up, every
    // request ends as kNoResponse with the reason, which callers already handle as an outage.
    explicit UpstreamClient(base::HttpClientSettings settings);

    // Wakes the worker, ends every pending request with kNoResponse "shutting down" (their
    // handlers are still posted, never run or destroyed here), and joins the thread. Must not
    // run concurrently with Send.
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
                submit(std::make_unique<detail::UpstreamCompletionFor<HandlerType>>(
                           std::move(handler)),
                       std::move(initiated_request), std::move(initiated_cancel));
            },
            token, std::move(request), std::move(cancel));
    }

    // A snapshot of the counters; thread-safe.
    UpstreamStats Stats() const;

private:
    struct State;

    void submit(std::unique_ptr<detail::UpstreamCompletion> completion, base::HttpRequest request,
                std::shared_ptr<const base::CancelToken> cancel);

    std::unique_ptr<State> state_;
};

} // namespace vorlan::frame
