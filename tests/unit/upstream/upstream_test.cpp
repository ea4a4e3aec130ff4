// The asynchronous upstream client against the development API on 127.0.0.1: many coroutines
// at once, shared connections, per-request time-outs, server threads that keep running, and
// requests that outlive whoever awaited them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/upstream.hpp"
#include "tests/support/dev_api_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorlan::frame {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using base::HttpOutcome;
using base::HttpOutcomeKind;
using test::DevApiProcess;

// co_spawn's completion: a failure inside a test coroutine surfaces from io_context::run.
void rethrow(const std::exception_ptr& error) {
    // co_spawn passes a null exception_ptr when the coroutine finished normally, so only a real
    // failure is rethrown. That failure then escapes from whichever thread's run call executed
    // this completion.
    if (error) {
        std::rethrow_exception(error);
    }
}

// Only the URL and the per-request timeout are set. The 5000 ms default is far above the scripted
// delays, so it only decides a result where a test passes a shorter bound, such as 600 ms against
// a 1.5 s answer.
base::HttpRequest get(std::string url, milliseconds timeout = milliseconds(5000)) {
    base::HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

// The elapsed time is truncated to whole milliseconds, so 1499.9 ms reads as 1499 ms. The bounds
// in the tests leave room for this.
milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Polls `done` every 10 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
    // done is checked before the deadline on each round, so a condition that already holds returns
    // true at once. A false result only means the limit passed, never that done was false on the
    // last check.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Runs `ctx` on `threads` threads (this one included) until it runs out of work; returns the
// ids of those threads.
std::set<std::thread::id> runOn(asio::io_context& ctx, int threads) {
    // The calling thread's id goes in first because it also runs ctx below. The workers add their
    // own ids under the mutex, since all of them write the same set.
    std::set<std::thread::id> ids{std::this_thread::get_id()};
    std::vector<std::thread> pool;
    std::mutex ids_mutex;
    // The loop starts at 1 because the calling thread counts as one of threads; with threads at 1
    // or less no worker is made. The lambda captures by reference, which holds because every
    // worker is joined before ids and ctx go away.
    for (int i = 1; i < threads; ++i) {
        pool.emplace_back([&] {
            {
                std::lock_guard lock(ids_mutex);
                ids.insert(std::this_thread::get_id());
            }
            // A worker records its id before calling run, so it appears in the set even if ctx
            // already has no work when it starts.
            ctx.run();
        });
    }
    // run returns once ctx has no outstanding work, and every worker's run returns at the same
    // point, so the joins below do not hang.
    ctx.run();
    for (auto& thread : pool) {
        thread.join();
    }
    return ids;
}

// One development API for the suite; each test starts from a reset server and a fresh client
// that reads no environment (nothing on 127.0.0.1 is proxied anyway).
class UpstreamTest : public ::testing::Test {
protected:
    // The server is started once for all tests of the fixture. If the start fails, the assertion
    // only ends this function and api_ stays null; SetUp then fails each test through its null
    // check.
    static void SetUpTestSuite() {
        auto started = DevApiProcess::Start();
        ASSERT_TRUE(started) << started.error().message;
        // The process is moved out of its owner and kept as a raw pointer, which TearDownTestSuite
        // deletes after the last test.
        api_ = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(api_, nullptr);
        // Resetting before each test keeps scripted paths and recorded requests from earlier tests
        // out of this one. Counts from requests() and requestCount rely on this.
        auto reset = api_->Reset();
        ASSERT_TRUE(reset) << reset.error().message;
        // A new client per test means Stats, connections and in-flight requests start fresh.
        // Default settings read no environment, unlike FromEnvironment in the TLS test.
        client_ = std::make_unique<UpstreamClient>(base::HttpClientSettings{});
    }

    // The path is appended to the server's base URL, so "/k" gives the base followed by "/k".
    static std::string url(std::string_view path) { return api_->Url() + std::string(path); }

    // The rule is JSON text naming a path and how to answer it. A failed ASSERT inside a void
    // helper only leaves the helper: the test is marked failed, but the caller keeps running.
    static void script(std::string_view rule) {
        auto id = api_->Script(rule);
        ASSERT_TRUE(id) << id.error().message;
    }

    // If the server cannot be read, an empty array comes back, so the caller's count checks fail
    // instead of the test crashing on a missing value.
    static nlohmann::json requests() {
        auto recorded = api_->Requests();
        EXPECT_TRUE(recorded) << recorded.error().message;
        return recorded ? *recorded : nlohmann::json::array();
    }

    // Counts the recorded requests whose path field equals path exactly. The comparison uses the
    // path alone, not the full URL.
    static std::size_t requestCount(std::string_view path) {
        auto recorded = requests();
        return static_cast<std::size_t>(
            std::count_if(recorded.begin(), recorded.end(),
                          [&](const nlohmann::json& r) { return r["path"] == path; }));
    }

    // client_ belongs to one test and can be reset inside it to destroy the client while requests
    // are pending. api_ is shared by every test of the suite.
    std::unique_ptr<UpstreamClient> client_;
    static DevApiProcess* api_;
};

DevApiProcess* UpstreamTest::api_ = nullptr;

TEST_F(UpstreamTest, ManyConcurrentCoroutinesEachGetTheirOwnAnswer) {
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        // Each of the 200 paths /c/i answers "body i". An answer delivered to the wrong coroutine
        // therefore shows up as a wrong body rather than passing unnoticed.
        script(R"({"path":"/c/)" + std::to_string(i) + R"(","body":"body )" + std::to_string(i) +
               R"("})");
    }
    asio::io_context ctx;
    std::vector<HttpOutcome> outcomes(kRequests);
    // Records which thread resumed each coroutine after Send, so the test can check that
    // resumption happened on a thread that runs ctx.
    std::vector<std::thread::id> resumed_on(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        asio::co_spawn(
            ctx,
            [&, i]() -> asio::awaitable<void> {
                // Each coroutine writes only its own slot, selected by the copied i. This is why
                // the vectors need no lock although three threads run the coroutines.
                outcomes[i] = co_await client_->Send(get(url("/c/" + std::to_string(i))));
                resumed_on[i] = std::this_thread::get_id();
            },
            rethrow);
    }
    // Three threads, this one included, drive all 200 coroutines at once.
    const auto io_threads = runOn(ctx, 3);

    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(outcomes[i].kind, HttpOutcomeKind::kResponse) << outcomes[i].error;
        EXPECT_EQ(outcomes[i].response.status_code, 200);
        EXPECT_EQ(outcomes[i].response.body, "body " + std::to_string(i));
        EXPECT_TRUE(io_threads.contains(resumed_on[i])) << "resumed outside the io_context";
    }
    // The server saw one request per coroutine: no retries and no duplicates.
    EXPECT_EQ(requests().size(), static_cast<std::size_t>(kRequests));
    auto stats = client_->Stats();
    // Once ctx has drained, nothing is left in flight and every one of the 200 sends is counted as
    // completed.
    EXPECT_EQ(stats.in_flight, 0u);
    EXPECT_EQ(stats.completed, static_cast<std::uint64_t>(kRequests));
}

TEST_F(UpstreamTest, ConnectionsAreKeptAliveAndShared) {
    script(R"({"path":"/k","body":"k"})");
    constexpr int kCallers = 10;
    constexpr int kEach = 10;
    asio::io_context ctx;
    // The counter is atomic because the two threads running ctx both increment it.
    std::atomic<int> answered{0};
    for (int caller = 0; caller < kCallers; ++caller) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                // Each of the 10 callers sends its 10 requests one after the other, so at most 10
                // requests are outstanding at any moment.
                for (int i = 0; i < kEach; ++i) {
                    auto outcome = co_await client_->Send(get(url("/k")));
                    if (outcome.kind == HttpOutcomeKind::kResponse &&
                        outcome.response.body == "k") {
                        ++answered;
                    }
                }
            },
            rethrow);
    }
    runOn(ctx, 2);

    EXPECT_EQ(answered.load(), kCallers * kEach);
    std::set<int> connections;
    // Every recorded request carries a conn value naming the server-side connection it arrived on.
    // The number of distinct values is the number of connections the server saw.
    for (const auto& recorded : requests()) {
        connections.insert(recorded["conn"].get<int>());
    }
    // At most one connection per concurrent caller; without reuse there would be 100.
    EXPECT_GE(connections.size(), 1u);
    EXPECT_LE(connections.size(), static_cast<std::size_t>(kCallers));
    // The client's own count of opened connections must equal what the server saw, so no
    // connection was opened and then left unused.
    EXPECT_EQ(client_->Stats().connections_opened, connections.size());
}

TEST_F(UpstreamTest, EachRequestKeepsItsOwnTimeout) {
    // /slow holds its headers for 1.5 s. Two slow requests and ten fast ones share one client and
    // the same two threads.
    script(R"({"path":"/slow","delay_headers":1.5,"body":"late"})");
    script(R"({"path":"/fast","body":"fast"})");
    constexpr int kFast = 10;
    struct Finished {
        HttpOutcome outcome;
        milliseconds after{};
    };
    asio::io_context ctx;
    const auto start = Clock::now();
    // The spawned coroutine copies path and timeout but refers to into. Each Finished object lives
    // until after runOn returns, so the reference stays valid.
    auto send = [&](std::string path, milliseconds timeout, Finished& into) {
        asio::co_spawn(
            ctx,
            [&, path, timeout]() -> asio::awaitable<void> {
                into.outcome = co_await client_->Send(get(url(path), timeout));
                into.after = since(start);
            },
            rethrow);
    };
    Finished short_wait;
    Finished long_wait;
    std::vector<Finished> fast(kFast);
    // The 600 ms bound ends before the 1.5 s delay, while the 5000 ms bound lets the same path
    // answer. Only the timeout differs between the two requests.
    send("/slow", milliseconds(600), short_wait);
    send("/slow", milliseconds(5000), long_wait);
    for (auto& finished : fast) {
        send("/fast", milliseconds(5000), finished);
    }
    runOn(ctx, 2);

    EXPECT_EQ(short_wait.outcome.kind, HttpOutcomeKind::kNoResponse);
    // The window of 550 to 1400 ms shows the request ended near its own 600 ms bound and well
    // before the 1500 ms answer could end it.
    EXPECT_GE(short_wait.after, milliseconds(550));
    EXPECT_LT(short_wait.after, milliseconds(1400)) << "ended by its own bound, not the answer";
    ASSERT_EQ(long_wait.outcome.kind, HttpOutcomeKind::kResponse) << long_wait.outcome.error;
    EXPECT_EQ(long_wait.outcome.response.body, "late");
    // The long request finished only after the server's 1.5 s delay, less a margin for timer
    // accuracy.
    EXPECT_GE(long_wait.after, milliseconds(1400));
    for (const auto& finished : fast) {
        ASSERT_EQ(finished.outcome.kind, HttpOutcomeKind::kResponse) << finished.outcome.error;
        EXPECT_EQ(finished.outcome.response.body, "fast");
        // Every fast answer must arrive before even the short slow request gave up, so no fast
        // request queued behind a slow one.
        EXPECT_LT(finished.after, short_wait.after) << "a fast request waited for a slow one";
    }
}

TEST_F(UpstreamTest, ServerThreadKeepsRunningWhileRequestsWait) {
    // Every /slow request waits one second for its headers, and all 50 are sent at once.
    script(R"({"path":"/slow","delay_headers":1.0,"body":"late"})");
    constexpr int kSlow = 50;
    constexpr milliseconds kTick{20};
    // A single server thread: any blocking call in Send would stall the ticker for a second.
    asio::io_context ctx;
    std::vector<HttpOutcome> outcomes(kSlow);
    // A plain int is enough because only the single thread running ctx reads or changes it.
    int pending = kSlow;
    for (auto& outcome : outcomes) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                outcome = co_await client_->Send(get(url("/slow")));
                --pending;
            },
            rethrow);
    }
    milliseconds worst_lateness{0};
    int ticks = 0;
    // The ticker waits 20 ms per round and records how late each wake-up was. It keeps going while
    // any of the 50 requests is pending, which is roughly one second, so about 50 ticks are
    // expected and at least 30 are required.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ctx);
            while (pending > 0) {
                // due is taken before the wait, so the measured lateness includes any time the
                // loop spent busy elsewhere.
                const auto due = Clock::now() + kTick;
                timer.expires_at(due);
                co_await timer.async_wait(asio::use_awaitable);
                worst_lateness = std::max(worst_lateness, since(due));
                ++ticks;
            }
        },
        rethrow);
    const auto start = Clock::now();
    ctx.run();
    const auto elapsed = since(start);

    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.body, "late");
    }
    // Fifty one-second requests run together finish in about a second. The 4 s bound leaves
    // headroom while staying far below the 50 s a serial run would take.
    EXPECT_LT(elapsed, milliseconds(4000)) << "the slow requests ran one after the other";
    EXPECT_GE(ticks, 30);
    // A wake-up more than 250 ms late would mean something held the only thread.
    EXPECT_LT(worst_lateness, milliseconds(250));
}

TEST_F(UpstreamTest, CancellingTheAwaitingCoroutineLeavesTheRequestRunning) {
    script(R"({"path":"/slow","delay_headers":0.5,"body":"late"})");
    asio::io_context ctx;
    asio::cancellation_signal signal;
    std::optional<HttpOutcome> outcome;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { outcome = co_await client_->Send(get(url("/slow"))); },
        asio::bind_cancellation_slot(signal.slot(), rethrow));
    // The signal fires at 100 ms, while the server holds its headers until 500 ms, so cancellation
    // is requested mid-transfer.
    asio::steady_timer timer(ctx, milliseconds(100));
    timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::all); });
    ctx.run();

    // The awaited Send does not react to the coroutine's cancellation. The coroutine still
    // receives the full answer, and cancelled stays false.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->kind, HttpOutcomeKind::kResponse) << outcome->error;
    EXPECT_EQ(outcome->response.body, "late");
    EXPECT_FALSE(outcome->cancelled);
}

TEST_F(UpstreamTest, StoppedIoContextDoesNotStopTheRequest) {
    script(R"({"path":"/slow","delay_headers":0.4,"body":"late"})");
    struct Case {
        const char* name;
        bool run_again; // false: the io_context is destroyed with the coroutine suspended
    };
    // One case restarts ctx after the transfer has ended. In the other, ctx is destroyed at the
    // end of the block with the coroutine never resumed.
    const Case cases[] = {{"resumed later", true}, {"never resumed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(R"({"path":"/slow","delay_headers":0.4,"body":"late"})");
        // Stats are compared against this starting value because the same client serves both
        // cases.
        const auto completed_before = client_->Stats().completed;
        std::optional<HttpOutcome> outcome;
        {
            asio::io_context ctx;
            asio::co_spawn(
                ctx,
                [&]() -> asio::awaitable<void> {
                    outcome = co_await client_->Send(get(url("/slow")));
                },
                rethrow);
            // ctx runs on its own thread so that this thread can poll the server in the meantime.
            std::thread server([&] { ctx.run(); });
            const bool arrived = waitUntil([&] { return requestCount("/slow") == 1; });
            // Stopping ctx only once the request has reached the server leaves the coroutine
            // suspended inside Send.
            ctx.stop();
            server.join();
            ASSERT_TRUE(arrived);

            // completed rises although no thread runs ctx at this point. The transfer therefore
            // does not depend on the awaiting context running.
            ASSERT_TRUE(waitUntil([&] { return client_->Stats().completed > completed_before; }))
                << "the request did not run to its end";
            EXPECT_EQ(client_->Stats().in_flight, 0u);
            // The result has not reached the coroutine: its completion waits as a handler in the
            // stopped ctx.
            EXPECT_FALSE(outcome.has_value());
            if (c.run_again) {
                // After stop, restart is required before run will process the queued completion.
                ctx.restart();
                ctx.run();
                ASSERT_TRUE(outcome.has_value());
                ASSERT_EQ(outcome->kind, HttpOutcomeKind::kResponse) << outcome->error;
                EXPECT_EQ(outcome->response.body, "late");
            }
        }
        // Exactly one request reached the server in both cases, so nothing was sent twice.
        EXPECT_EQ(requestCount("/slow"), 1u);
    }
}

TEST_F(UpstreamTest, DestructionEndsPendingRequestsPromptly) {
    // /stall holds its headers for 10 s, and each request allows 20 s, so only destroying the
    // client can end them within the test.
    script(R"({"path":"/stall","delay_headers":10})");
    constexpr int kPending = 20;
    asio::io_context ctx;
    std::vector<HttpOutcome> outcomes(kPending);
    for (auto& outcome : outcomes) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                outcome = co_await client_->Send(get(url("/stall"), milliseconds(20000)));
            },
            rethrow);
    }
    std::thread server([&] { ctx.run(); });
    // The result of the wait is checked only after join, so that a failed wait still destroys the
    // client and lets the server thread finish.
    const bool arrived = waitUntil([&] { return requestCount("/stall") == kPending; });

    const auto start = Clock::now();
    // Destroying the client must end all 20 pending requests in under a second.
    client_.reset();
    EXPECT_LT(since(start), milliseconds(1000));
    server.join(); // returns once every handler has run
    ASSERT_TRUE(arrived);

    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.kind, HttpOutcomeKind::kNoResponse);
        // Every request ended by destruction reports kNoResponse with the error text "shutting
        // down".
        EXPECT_EQ(outcome.error, "shutting down");
    }
}

// Other completion tokens work as well; a future's handler has no executor of its own and
// completes on Asio's system executor.
TEST_F(UpstreamTest, CancelTokenEndsItsOwnRequestOnly) {
    script(R"({"path":"/slow","delay_headers":1.0,"body":"late"})");
    auto token = std::make_shared<base::CancelToken>();
    // This overload takes a cancel token. With use_future, Send returns a std::future, and get()
    // blocks this thread until the outcome arrives.
    auto cancelled = client_->Send(get(url("/slow")), token, asio::use_future);
    auto other = client_->Send(get(url("/slow")), asio::use_future);
    // Both requests must be at the server first, so that the cancel hits a transfer already in
    // progress.
    ASSERT_TRUE(waitUntil([&] { return requestCount("/slow") == 2; }));

    const auto start = Clock::now();
    token->Cancel();
    HttpOutcome outcome = cancelled.get();
    // The cancelled request ends within 300 ms, although its answer was a full second away.
    EXPECT_LT(since(start), milliseconds(300));
    EXPECT_EQ(outcome.kind, HttpOutcomeKind::kNoResponse);
    EXPECT_TRUE(outcome.cancelled);

    // The second request shares the client but not the token, and still gets its answer.
    HttpOutcome other_outcome = other.get();
    ASSERT_EQ(other_outcome.kind, HttpOutcomeKind::kResponse) << other_outcome.error;
    EXPECT_EQ(other_outcome.response.body, "late");

    // A token cancelled beforehand: nothing goes out.
    HttpOutcome early = client_->Send(get(url("/early")), token, asio::use_future).get();
    EXPECT_EQ(early.kind, HttpOutcomeKind::kNoResponse);
    EXPECT_TRUE(early.cancelled);
    // The server saw no request for /early.
    EXPECT_EQ(requestCount("/early"), 0u);
}

TEST_F(UpstreamTest, TransferRulesHoldOnTheAsynchronousPath) {
    struct Case {
        const char* name;
        std::string url;
        HttpOutcomeKind want_kind;
        std::string want_body;
        std::size_t want_recorded; // requests the server saw
    };
    // want_recorded counts server hits: three redirects plus the final answer make 4 for /chain.
    // The unparsable URL and the ftp scheme never reach the server, so they record 0.
    const Case cases[] = {
        {"redirect chain", url("/chain"), HttpOutcomeKind::kResponse, "end", 4},
        {"gzip decoded", url("/zipped"), HttpOutcomeKind::kResponse, "unpacked text", 1},
        {"unparsable URL", "http://[::1", HttpOutcomeKind::kCannotBuild, "", 0},
        {"unsupported scheme", "ftp://127.0.0.1/x", HttpOutcomeKind::kNoResponse, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is reset for each case so that requests().size() counts only that case, which
        // is why both scripts are registered again right after.
        ASSERT_TRUE(api_->Reset());
        script(R"({"path":"/chain","redirects":3,"body":"end"})");
        script(R"({"path":"/zipped","gzip":true,"body":"unpacked text"})");
        asio::io_context ctx;
        HttpOutcome outcome;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { outcome = co_await client_->Send(get(c.url)); },
            rethrow);
        ctx.run();
        ASSERT_EQ(outcome.kind, c.want_kind) << outcome.error;
        EXPECT_EQ(outcome.response.body, c.want_body);
        EXPECT_EQ(requests().size(), c.want_recorded);
    }
}

// A server-style event loop: one io_context run by this thread alone, attached to the client
// so that its coroutines' requests are driven on it.
class AttachedLoop {
public:
    // The constructor attaches ctx to the client at once, before any coroutine is spawned on it.
    explicit AttachedLoop(UpstreamClient& client) : client_(client) { client_.AttachLoop(ctx); }
    // The destructor detaches only if detach has not already been called.
    ~AttachedLoop() { detach(); }
    AttachedLoop(const AttachedLoop&) = delete;
    AttachedLoop& operator=(const AttachedLoop&) = delete;

    // attached_ makes a second call do nothing, so an explicit detach followed by the destructor
    // calls DetachLoop only once.
    void detach() {
        if (attached_) {
            client_.DetachLoop(ctx);
            attached_ = false;
        }
    }

    // A concurrency hint of 1 matches the single thread that runs this context.
    asio::io_context ctx{1};

private:
    // The client must outlive this object, because the destructor calls DetachLoop on it.
    UpstreamClient& client_;
    bool attached_ = true;
};

TEST_F(UpstreamTest, AttachedLoopRunsEveryRequestOnItsOwnThread) {
    constexpr int kRequests = 100;
    for (int i = 0; i < kRequests; ++i) {
        script(R"({"path":"/c/)" + std::to_string(i) + R"(","body":"body )" + std::to_string(i) +
               R"("})");
    }
    // Larger than libcurl reads in one go: a socket left readable must still be read on.
    const std::string big(8 * 1024 * 1024 + 3, 'b');
    // The body of 8 MiB plus 3 bytes goes into the scripted rule as plain text.
    script(R"({"path":"/big","body":")" + big + R"("})");
    AttachedLoop loop(*client_);
    std::vector<HttpOutcome> outcomes(kRequests);
    HttpOutcome big_outcome;
    std::set<std::thread::id> resumed_on;
    for (int i = 0; i < kRequests; ++i) {
        asio::co_spawn(
            loop.ctx,
            [&, i]() -> asio::awaitable<void> {
                outcomes[i] = co_await client_->Send(get(url("/c/" + std::to_string(i))));
                // No lock is needed: only this thread runs loop.ctx.
                resumed_on.insert(std::this_thread::get_id());
            },
            rethrow);
    }
    asio::co_spawn(
        loop.ctx,
        [&]() -> asio::awaitable<void> { big_outcome = co_await client_->Send(get(url("/big"))); },
        rethrow);
    loop.ctx.run();

    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(outcomes[i].kind, HttpOutcomeKind::kResponse) << outcomes[i].error;
        EXPECT_EQ(outcomes[i].response.body, "body " + std::to_string(i));
    }
    ASSERT_EQ(big_outcome.kind, HttpOutcomeKind::kResponse) << big_outcome.error;
    // The body is compared with == rather than EXPECT_EQ so that a failure prints its size instead
    // of 8 MiB of text.
    EXPECT_TRUE(big_outcome.response.body == big) << big_outcome.response.body.size();
    // Every coroutine resumed on this thread, the only one running the attached loop.
    EXPECT_EQ(resumed_on, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(client_->Stats().in_flight, 0u);
    // The completed count is the 100 small requests plus the big one.
    EXPECT_EQ(client_->Stats().completed, static_cast<std::uint64_t>(kRequests + 1));
}

TEST_F(UpstreamTest, AttachedLoopKeepsItsConnectionAlive) {
    script(R"({"path":"/k","body":"k"})");
    AttachedLoop loop(*client_);
    int answered = 0;
    asio::co_spawn(
        loop.ctx,
        [&]() -> asio::awaitable<void> {
            // Each request starts only after the previous answer arrived, so a single connection
            // is enough for all 20.
            for (int i = 0; i < 20; ++i) {
                auto outcome = co_await client_->Send(get(url("/k")));
                answered += outcome.kind == HttpOutcomeKind::kResponse ? 1 : 0;
            }
        },
        rethrow);
    loop.ctx.run();

    EXPECT_EQ(answered, 20);
    // One opened connection means that every request reused the first one.
    EXPECT_EQ(client_->Stats().connections_opened, 1u);
    std::set<int> connections;
    for (const auto& recorded : requests()) {
        connections.insert(recorded["conn"].get<int>());
    }
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(UpstreamTest, AttachedLoopIsNeverBlockedAndKeepsEachTimeout) {
    script(R"({"path":"/slow","delay_headers":1.5,"body":"late"})");
    script(R"({"path":"/fast","body":"fast"})");
    constexpr milliseconds kTick{20};
    AttachedLoop loop(*client_);
    const auto start = Clock::now();
    struct Finished {
        HttpOutcome outcome;
        milliseconds after{};
        // done lets the ticker stop once the long request has finished.
        bool done = false;
    };
    Finished short_wait;
    Finished long_wait;
    std::vector<Finished> fast(10);
    auto send = [&](std::string path, milliseconds timeout, Finished& into) {
        asio::co_spawn(
            loop.ctx,
            [&, path, timeout]() -> asio::awaitable<void> {
                into.outcome = co_await client_->Send(get(url(path), timeout));
                into.after = since(start);
                into.done = true;
            },
            rethrow);
    };
    send("/slow", milliseconds(600), short_wait);
    send("/slow", milliseconds(5000), long_wait);
    for (auto& finished : fast) {
        send("/fast", milliseconds(5000), finished);
    }
    milliseconds worst_lateness{0};
    asio::co_spawn(
        loop.ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(loop.ctx);
            // The ticker runs until the 1.5 s answer arrives, so it watches the loop across every
            // timeout and answer in the test.
            while (!long_wait.done) {
                const auto due = Clock::now() + kTick;
                timer.expires_at(due);
                co_await timer.async_wait(asio::use_awaitable);
                worst_lateness = std::max(worst_lateness, since(due));
            }
        },
        rethrow);
    loop.ctx.run();

    EXPECT_EQ(short_wait.outcome.kind, HttpOutcomeKind::kNoResponse);
    EXPECT_GE(short_wait.after, milliseconds(550));
    EXPECT_LT(short_wait.after, milliseconds(1400));
    ASSERT_EQ(long_wait.outcome.kind, HttpOutcomeKind::kResponse) << long_wait.outcome.error;
    EXPECT_EQ(long_wait.outcome.response.body, "late");
    for (const auto& finished : fast) {
        ASSERT_EQ(finished.outcome.kind, HttpOutcomeKind::kResponse) << finished.outcome.error;
        EXPECT_LT(finished.after, short_wait.after) << "a fast request waited for a slow one";
    }
    // Any wake-up more than 250 ms late means the loop's only thread was held up.
    EXPECT_LT(worst_lateness, milliseconds(250)) << "the loop was blocked";
}

TEST_F(UpstreamTest, AttachedLoopCancelAndDetach) {
    script(R"({"path":"/stall","delay_headers":10})");
    AttachedLoop loop(*client_);
    auto token = std::make_shared<base::CancelToken>();
    std::optional<HttpOutcome> cancelled;
    std::atomic<bool> cancelled_done{false}; // what the watcher thread may look at
    constexpr int kPending = 5;
    std::vector<std::optional<HttpOutcome>> pending(kPending);
    asio::co_spawn(
        loop.ctx,
        [&]() -> asio::awaitable<void> {
            // Only this request carries the token. The five others can end only through detach.
            cancelled = co_await client_->Send(get(url("/stall"), milliseconds(20000)), token);
            cancelled_done = true;
        },
        rethrow);
    for (auto& outcome : pending) {
        asio::co_spawn(
            loop.ctx,
            [&]() -> asio::awaitable<void> {
                outcome = co_await client_->Send(get(url("/stall"), milliseconds(20000)));
            },
            rethrow);
    }
    // Cancelled from the loop's own thread, once every request is at the server; then the
    // loop stops with the others still waiting.
    std::thread watcher([&] {
        const bool arrived = waitUntil([&] { return requestCount("/stall") == kPending + 1; });
        // Posting to the loop makes Cancel run on the loop's own thread.
        asio::post(loop.ctx, [&] { token->Cancel(); });
        // The watcher allows up to 2 s for the cancelled coroutine to resume, then stops the loop
        // with the five others still suspended.
        waitUntil([&] { return cancelled_done.load(); }, milliseconds(2000));
        loop.ctx.stop();
        EXPECT_TRUE(arrived);
    });
    loop.ctx.run();
    watcher.join();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->kind, HttpOutcomeKind::kNoResponse);
    EXPECT_TRUE(cancelled->cancelled);
    // Stopping the loop did not end the five requests: they are still counted as in flight.
    EXPECT_EQ(client_->Stats().in_flight, static_cast<std::size_t>(kPending));

    // Detaching ends the rest at once; their handlers wait on the stopped loop.
    const auto start = Clock::now();
    loop.detach();
    // Detach must return within a second and leave nothing in flight.
    EXPECT_LT(since(start), milliseconds(1000));
    EXPECT_EQ(client_->Stats().in_flight, 0u);
    loop.ctx.restart();
    // After restart, run delivers the five queued completions.
    loop.ctx.run();
    for (const auto& outcome : pending) {
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->kind, HttpOutcomeKind::kNoResponse);
        EXPECT_EQ(outcome->error, "shutting down");
    }
}

// Sets one environment variable for a test and puts the old value back afterwards.
class ScopedEnvVar {
public:
    // The old value is saved only when the variable is set, so the destructor can tell "set
    // before" from "unset before".
    ScopedEnvVar(const char* name, const std::string& value) : name_(name) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): tests change the environment on one thread
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    }
    // The destructor puts back the saved value, or removes the variable if there was none before.
    ~ScopedEnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1); // NOLINT(concurrency-mt-unsafe)
        } else {
            ::unsetenv(name_); // NOLINT(concurrency-mt-unsafe)
        }
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    // Only the pointer is kept, so the text it points to must outlive this object. In the test it
    // is a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UpstreamTlsTest, TrustsTheCaNamedBySslCertFile) {
    auto dir = test::TempDir::Create();
    ASSERT_TRUE(dir) << dir.error().message;
    auto certs = test::MakeTestCertificates(dir->Path());
    ASSERT_TRUE(certs) << certs.error().message;
    test::DevApiOptions options;
    options.tls_cert = certs->cert;
    options.tls_key = certs->key;
    auto api = DevApiProcess::Start(options);
    ASSERT_TRUE(api) << api.error().message;
    auto script = (*api)->Script(R"({"path":"/tls","body":"secret"})");
    ASSERT_TRUE(script) << script.error().message;
    const std::string target = "https://localhost:" + std::to_string((*api)->Port()) + "/tls";

    {
        // A client with default settings does not trust the test CA, so the handshake fails and
        // the outcome is kNoResponse.
        UpstreamClient untrusting(base::HttpClientSettings{});
        auto outcome = untrusting.Send(get(target), asio::use_future).get();
        EXPECT_EQ(outcome.kind, HttpOutcomeKind::kNoResponse);
    }

    // The variable is set before FromEnvironment reads it, and stays set until ca goes out of
    // scope at the end of the test.
    ScopedEnvVar ca("SSL_CERT_FILE", certs->ca.string());
    UpstreamClient client(base::HttpClientSettings::FromEnvironment());
    constexpr int kRequests = 5;
    asio::io_context ctx;
    std::vector<HttpOutcome> outcomes(kRequests);
    for (auto& outcome : outcomes) {
        // Five requests share the client that now trusts the CA.
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { outcome = co_await client.Send(get(target)); },
            rethrow);
    }
    ctx.run();
    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.body, "secret");
    }
    auto recorded = (*api)->Requests();
    ASSERT_TRUE(recorded) << recorded.error().message;
    ASSERT_EQ(recorded->size(), static_cast<std::size_t>(kRequests))
        << "the untrusted handshake sent no request";
    // The server's record shows the request arrived over TLS.
    EXPECT_EQ((*recorded)[0]["tls"], true);
}

} // namespace
} // namespace vorlan::frame
