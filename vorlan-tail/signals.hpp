// The signal task: the first SIGINT, SIGTERM or SIGABRT cancels the shutdown token; later ones
// have no effect at all.
#pragma once

#include <memory>
#include <thread>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorlan::tail {

using base::UniqueFd;

class SignalWatcher {
public:
    // Blocks SIGINT, SIGTERM and SIGABRT in the calling thread, and so in every thread it
    // starts afterwards; from then on they no longer end the process by themselves and wait
    // for Start's thread. Call it on the main thread before any other thread exists. The error
    // is the system's reason.
    static base::Result<void> BlockShutdownSignals();

    // Starts the thread that waits for the first of the three signals, logs "Caught SIGINT\n"
    // (SIGTERM, SIGABRT) when `debug` is set, and cancels `shutdown`. The signals stay blocked
    // after that, so later ones stay pending and change nothing. Needs BlockShutdownSignals
    // first. `shutdown` must outlive the watcher. The error is the system's reason.
    static base::Result<std::unique_ptr<SignalWatcher>> Start(bool debug,
                                                              base::CancelToken& shutdown);

    // Ends the thread promptly if no signal came. Not thread-safe against Start.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    SignalWatcher(UniqueFd signal_fd, UniqueFd stop_fd)
        : signal_fd_(std::move(signal_fd)), stop_fd_(std::move(stop_fd)) {}
    void run(bool debug, base::CancelToken& shutdown);

    UniqueFd signal_fd_;
    UniqueFd stop_fd_;
    std::thread thread_;
};

} // namespace vorlan::tail
