// The signal task: the first shutdown signal cancels the token, later ones change nothing.
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "vorlan-tail/signals.hpp"

namespace vorlan::tail {
namespace {

// The watcher cancels the token from elsewhere, so this polls every 5 ms for up to 5 seconds. It
// returns the final state, so a timeout fails the assertion instead of hanging.
bool waitCancelled(const base::CancelToken& token) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!token.IsCancelled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return token.IsCancelled();
}

// Takes every shutdown signal still pending, so that each test starts clean.
void drainPending() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGABRT);
    // A zero timeout makes sigtimedwait return at once, with -1 when nothing is pending, which
    // ends the loop.
    const timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) > 0) {
    }
}

// For a blocked signal, being pending means nothing has taken it yet.
bool isPending(int signal_number) {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, signal_number) == 1;
}

// The signals stay blocked in this test process afterwards, as they do in the program.
TEST(SignalWatcher, FirstSignalCancelsLaterOnesChangeNothing) {
    // Blocking first keeps the signals sent with kill from ending the process. drainPending then
    // removes any left over from earlier tests.
    ASSERT_TRUE(SignalWatcher::BlockShutdownSignals());
    drainPending();
    base::ScopedLogCapture log;
    base::CancelToken shutdown;
    auto watcher = SignalWatcher::Start(true, shutdown);
    ASSERT_TRUE(watcher) << watcher.error().message;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(waitCancelled(shutdown));
    // Unblocked, this would end the test process.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // The pause gives the watcher time to take SIGTERM if it were still waiting. Finding it still
    // pending shows the watcher took only the first signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(isPending(SIGTERM));
    // Destroying the watcher before the log is read means it can add no later message.
    watcher->reset();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Caught SIGINT"});
    // Takes the SIGTERM that was left pending so that later tests start clean.
    drainPending();
}

// Without debug, cancellation still happens but no "Caught" line is logged.
TEST(SignalWatcher, WithoutDebugNothingIsLogged) {
    ASSERT_TRUE(SignalWatcher::BlockShutdownSignals());
    drainPending();
    base::ScopedLogCapture log;
    base::CancelToken shutdown;
    auto watcher = SignalWatcher::Start(false, shutdown);
    ASSERT_TRUE(watcher);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitCancelled(shutdown));
    watcher->reset();
    EXPECT_TRUE(log.Messages().empty());
}

// Destroying a watcher that has seen no signal must finish within a second and must leave the
// token uncancelled.
TEST(SignalWatcher, StopsPromptlyWithoutASignal) {
    ASSERT_TRUE(SignalWatcher::BlockShutdownSignals());
    base::CancelToken shutdown;
    const auto started = std::chrono::steady_clock::now();
    {
        auto watcher = SignalWatcher::Start(true, shutdown);
        ASSERT_TRUE(watcher);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(shutdown.IsCancelled());
}

// Each signal gets a fresh watcher, capture and token, since the previous token has already been
// cancelled.
TEST(SignalWatcher, NamesEachSignal) {
    ASSERT_TRUE(SignalWatcher::BlockShutdownSignals());
    drainPending();
    for (const auto& [number, message] :
         {std::pair{SIGTERM, "Caught SIGTERM"}, std::pair{SIGABRT, "Caught SIGABRT"}}) {
        SCOPED_TRACE(message);
        base::ScopedLogCapture log;
        base::CancelToken shutdown;
        auto watcher = SignalWatcher::Start(true, shutdown);
        ASSERT_TRUE(watcher);
        ASSERT_EQ(::kill(::getpid(), number), 0);
        ASSERT_TRUE(waitCancelled(shutdown));
        watcher->reset();
        EXPECT_EQ(log.Messages(), std::vector<std::string>{message});
    }
}

} // namespace
} // namespace vorlan::tail
