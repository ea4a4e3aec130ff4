/*
 * Runs the main task's loop on the calling thread. Three descriptors are polled together: an
 * eventfd that the shutdown token's callback marks, a periodic timerfd, and the follower's ready
 * descriptor. Each wake-up picks one ready source at random and hands it to the Shipper. The loop
 * ends on shutdown, on a closed line queue, or with the first failing tick or line result.
 */
#include "vorlan-tail/event_loop.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "base/textfmt.hpp"
#include "base/unique_fd.hpp"
#include "vorlan-tail/waldo.hpp"

namespace vorlan::tail {

using base::UniqueFd;
namespace {

std::string systemErrorText(int error) {
    std::array<char, 256> buffer{};
    return ::strerror_r(error, buffer.data(), buffer.size());
}

// The interval is split into whole seconds and leftover nanoseconds: 1500 ms gives tv_sec 1 and
// tv_nsec 500000000. it_value equals it_interval, so the first tick comes one interval after the
// start; an interval of zero leaves the timer disarmed.
base::Result<UniqueFd> startFlushTick(std::chrono::milliseconds interval) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.Valid()) {
        return base::Fail(systemErrorText(errno));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    const auto nanoseconds = std::chrono::nanoseconds(interval - seconds);
    itimerspec timer_setting{};
    timer_setting.it_interval.tv_sec = static_cast<time_t>(seconds.count());
    timer_setting.it_interval.tv_nsec = static_cast<long>(nanoseconds.count());
    timer_setting.it_value = timer_setting.it_interval;
    if (::timerfd_settime(timer.Get(), 0, &timer_setting, nullptr) != 0) {
        return base::Fail(systemErrorText(errno));
    }
    return timer;
}

// Empties a timerfd or eventfd so that it stops polling readable.
void drain(int fd) {
    // Reading 8 bytes resets the counter. The descriptors are non-blocking, so a read of an
    // already empty one fails with EAGAIN, and that failure is ignored.
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

// Each value is the index of its descriptor in `fds`; kSourceCount sizes both arrays.
enum Source : std::size_t { kShutdown = 0, kTick = 1, kLine = 2, kSourceCount = 3 };

} // namespace

base::Result<void> RunEventLoop(Shipper& shipper, Follower& follower,
                                const base::CancelToken& shutdown,
                                std::chrono::milliseconds flush_interval) {
    UniqueFd shutdown_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shutdown_fd.Valid()) {
        return base::Fail(
            base::Sprintf("Can't watch for the shutdown (%s)\n", systemErrorText(errno)));
    }
    // The token's callback only marks the eventfd, so the loop sees a cancellation from any
    // thread without polling for it. The descriptor outlives the subscription.
    const auto subscription = shutdown.OnCancel([fd = shutdown_fd.Get()] {
        // Each cancellation adds 1 to the counter, so repeated calls still leave it readable.
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });

    auto tick = startFlushTick(flush_interval);
    if (!tick) {
        return base::Fail(base::Sprintf("Can't start the flush tick (%s)\n", tick.error().message));
    }

    std::minstd_rand random(std::random_device{}());
    std::array<pollfd, kSourceCount> fds{{{shutdown_fd.Get(), POLLIN, 0},
                                          {tick->Get(), POLLIN, 0},
                                          {follower.ReadyFd(), POLLIN, 0}}};
    while (true) {
        // A timeout of -1 waits with no limit; an interrupted wait is simply retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::Fail(
                base::Sprintf("Can't wait for events (%s)\n", systemErrorText(errno)));
        }
        // Any revents bit counts as ready, including POLLERR and POLLHUP, not only POLLIN.
        std::array<Source, kSourceCount> ready{};
        std::size_t ready_count = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                ready[ready_count++] = static_cast<Source>(i);
            }
        }
        if (ready_count == 0) {
            continue;
        }
        // With the tick and a line both ready, ready_count is 2 and the pick is index 0 or 1; the
        // other source stays readable and is seen by the next poll.
        const Source chosen =
            ready[std::uniform_int_distribution<std::size_t>(0, ready_count - 1)(random)];

        switch (chosen) {
        case kShutdown:
            shipper.OnShutdown();
            return {};
        case kTick:
            // The timer is drained before the flush so it stops polling readable; several
            // expirations counted meanwhile yield one OnTick.
            drain(tick->Get());
            if (auto flushed = shipper.OnTick(); !flushed) {
                return flushed;
            }
            break;
        case kLine: {
            LineEvent line;
            switch (follower.TryTake(line)) {
            case Follower::Take::kClosed:
                return {};
            // The descriptor was readable but no line was in the slot; the loop goes back to poll.
            case Follower::Take::kNotReady:
                break;
            case Follower::Take::kLine:
                if (auto handled =
                        shipper.OnLine(line.text, line.line_count,
                                       PositionText(line.position.offset, line.position.whence));
                    !handled) {
                    return handled;
                }
                break;
            }
            break;
        }
        case kSourceCount:
            break;
        }
    }
}

} // namespace vorlan::tail
