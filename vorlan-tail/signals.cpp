/*
 * Turns the shutdown signals into a cancelled token. The signals are blocked so they wait instead
 * of acting, and one thread polls a signalfd for them together with an eventfd that the destructor
 * writes to. The thread cancels the token at most once, because it returns right after cancelling.
 */
#include "vorlan-tail/signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/log.hpp"

namespace vorlan::tail {
namespace {

std::string systemErrorText(int error) {
    std::array<char, 256> buffer{};
    // The returned pointer may point into buffer or to a static string. Either way it is copied
    // into the std::string while buffer still exists.
    return ::strerror_r(error, buffer.data(), buffer.size());
}

// Blocking and the signalfd both use this one set, so the descriptor reports exactly the signals
// that are blocked.
sigset_t shutdownSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGABRT);
    return set;
}

const char* caughtMessage(std::uint32_t signal_number) {
    switch (signal_number) {
    case SIGINT:
        return "Caught SIGINT\n";
    case SIGTERM:
        return "Caught SIGTERM\n";
    // SIGABRT is the only other signal in the set.
    default:
        return "Caught SIGABRT\n";
    }
}

} // namespace

base::Result<void> SignalWatcher::BlockShutdownSignals() {
    const sigset_t set = shutdownSignals();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return base::Fail(systemErrorText(rc));
    }
    return {};
}

base::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(bool debug,
                                                                  base::CancelToken& shutdown) {
    const sigset_t set = shutdownSignals();
    // -1 asks for a new descriptor. It reports only signals that are blocked, hence the need for
    // BlockShutdownSignals first.
    UniqueFd signal_fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signal_fd.Valid()) {
        return base::Fail(systemErrorText(errno));
    }
    UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_fd.Valid()) {
        return base::Fail(systemErrorText(errno));
    }
    std::unique_ptr<SignalWatcher> watcher(
        new SignalWatcher(std::move(signal_fd), std::move(stop_fd)));
    // The thread starts only once the object is complete. The raw pointer stays valid because the
    // destructor joins before any member is destroyed.
    watcher->thread_ =
        std::thread([raw = watcher.get(), debug, &shutdown] { raw->run(debug, shutdown); });
    return watcher;
}

SignalWatcher::~SignalWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_.Get(), &one, sizeof one);
        thread_.join();
    }
}

void SignalWatcher::run(bool debug, base::CancelToken& shutdown) {
    std::array<pollfd, 2> fds{{{signal_fd_.Get(), POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}}};
    while (true) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The stop is checked first, so the destructor ends the thread even when a signal is
        // pending at the same moment.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        const ssize_t got = ::read(signal_fd_.Get(), &info, sizeof info);
        // A partial read carries no usable signal number, so the thread polls again.
        if (got != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        if (debug) {
            base::LogLine(caughtMessage(info.ssi_signo));
        }
        shutdown.Cancel();
        // The thread is gone after this, so later signals stay pending in the blocked set.
        return;
    }
}

} // namespace vorlan::tail
