// Follows one log file by name, the way a log shipper needs it: through log rotation (rename or
// removal, then a new file at the path), truncation (copytruncate) and a file that does not
// exist yet, driven by inotify alone, so an idle follower costs no CPU. Lines are handed over
// one at a time through a queue that holds nothing, so the file itself is the only backlog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::tail {

// A byte position in the followed file; whence 0 = from the start (the only one used).
struct Position {
    std::int64_t offset = 0;
    int whence = 0;
};

// One delivered line.
struct LineEvent {
    std::string text; // without its line feed; a CR before the LF stays
    std::int64_t line_count =
        0;             // lines delivered since the follower last opened the file, first = 1
    Position position; // offset just past the line's LF (for an incomplete last line: the end of
                       // the file as far as read)
};

struct FollowerOptions {
    std::int64_t start_offset = 0; // applied once, at the first open; not on re-openings
    // Diagnostics ("Waiting for %s to appear...", "Re-opening truncated file %s ...", ...):
    // each call is one message; default: base::LogLine (stderr with the usual prefix).
    std::function<void(std::string_view)> diagnostics;
    // Called for the fatal cases (cannot set up change notification; cannot examine the file
    // after a change for a reason other than it being gone): default logs the message and
    // ends the process with status 1. Tests replace it.
    std::function<void(std::string_view)> fatal;
};

class Follower {
public:
    // Starts following `path` on a thread of its own. Fails (error text for
    // "Can't tall file %s. (%s)\n") only when it cannot start at all: an empty path, or no
    // inotify instance, eventfd or thread to be had. Everything that goes wrong later either
    // closes the line queue or, for the fatal cases, calls options.fatal (after which, should
    // it return, the queue is closed too). Both callbacks run on the follower's thread.
    // Thread-safe.
    static base::Result<std::unique_ptr<Follower>> Start(std::string path, FollowerOptions options);

    // Stops the follower's thread promptly, also while it waits for a line to be taken or for
    // the file to change, and releases every descriptor. A line on offer is dropped.
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // The consumer side of the line queue, which holds nothing: the follower offers one line
    // and waits until it is taken. ReadyFd() is an eventfd that polls readable exactly while a
    // line is offered or the queue is closed, so an event loop can poll() it with its other
    // fds. The descriptor belongs to the follower; do not read or close it.
    int ReadyFd() const;

    enum class Take { kLine, kClosed, kNotReady };

    // Non-blocking. kLine moves the offered line into `out` and lets the follower go on;
    // kClosed means the follower has stopped for good and stays so; kNotReady means neither
    // yet. `out` is untouched unless kLine. Thread-safe.
    Take TryTake(LineEvent& out);

private:
    struct Impl;
    explicit Follower(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

} // namespace vorlan::tail
