#include "vorlan-tail/follower.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace vorlan::tail {
namespace {

using base::UniqueFd;

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Room for a few hundred events per read; the kernel never splits one event across reads.
constexpr std::size_t kEventBufferSize = std::size_t{16} * 1024;
// Notifications drive everything. A look after a long quiet spell only catches what they
// cannot report (a symbolic link at the path pointed elsewhere, changes made by another host
// on a network file system); once a minute costs nothing measurable.
constexpr int kQuietRecheckMs = 60'000;

// On the file itself: growth and truncation (MODIFY); unlink or rename over it while we hold
// it open, which shows only as a link count of 0 (ATTRIB); a rename (MOVE_SELF).
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// On the directory that holds the path (or the nearest one that exists): a name appearing or
// going away, and the directory itself going away.
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// strerror is not thread-safe; the GNU strerror_r returns the text, in `buffer` or static.
std::string systemErrorText(int error) {
    std::array<char, 256> buffer{};
    return ::strerror_r(error, buffer.data(), buffer.size());
}

void bumpEventFd(int fd) {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, which one pending signal never reaches.
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void clearEventFd(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto got = ::read(fd, &value, sizeof value);
}

std::string parentDir(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The line queue of capacity zero: one slot, and the offering thread waits until it is empty.
// The ready eventfd's counter is 1 exactly while the slot is full or the queue is closed; it is
// only changed under the mutex, together with the state it mirrors.
class HandOver {
public:
    HandOver(UniqueFd ready_fd, UniqueFd stop_fd)
        : ready_fd_(std::move(ready_fd)), stop_fd_(std::move(stop_fd)) {}

    int ReadyFd() const { return ready_fd_.Get(); }
    int StopFd() const { return stop_fd_.Get(); }

    // Waits until the line is taken; false when the follower is being stopped.
    bool Offer(LineEvent line) {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            return false;
        }
        offered_ = std::move(line);
        bumpEventFd(ready_fd_.Get());
        taken_.wait(lock, [this] { return !offered_ || stopping_; });
        return !stopping_;
    }

    void Close() {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        if (!offered_) {
            bumpEventFd(ready_fd_.Get());
        }
    }

    Follower::Take TryTake(LineEvent& out) {
        const std::lock_guard lock(mutex_);
        if (offered_) {
            out = std::move(*offered_);
            offered_.reset();
            if (!closed_) {
                clearEventFd(ready_fd_.Get());
            }
            taken_.notify_one();
            return Follower::Take::kLine;
        }
        return closed_ ? Follower::Take::kClosed : Follower::Take::kNotReady;
    }

    void RequestStop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        taken_.notify_all();
        bumpEventFd(stop_fd_.Get());
    }

private:
    std::mutex mutex_;
    std::condition_variable taken_;
    std::optional<LineEvent> offered_;
    bool closed_ = false;
    bool stopping_ = false;
    UniqueFd ready_fd_;
    UniqueFd stop_fd_;
};

// One open file being read.
struct OpenFile {
    UniqueFd fd;
    int wd = -1; // its inotify watch, or -1
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t read_offset = 0; // where the next read() starts
    std::int64_t line_count = 0;
    std::string partial; // bytes read since the last line feed, while a read is under way
    // A start offset beyond the end waits for the file's first change; size and time at open
    // tell a change apart from a quiet re-examination.
    bool hold_until_change = false;
    off_t size_at_open = 0;
    timespec mtime_at_open{};
    bool modified = false; // a MODIFY event arrived since the last examination
};

// Everything the follower's thread does. The thread loops: do all that can be done now
// (advance), then sleep in poll() on the inotify descriptor and the stop eventfd.
//
// Phases:
// - kFirstOpen: the path has never been opened; the start offset applies when it is.
// - kFollowing: reading `current_`; every wake-up re-examines it (fstat for its size and link
//   count, stat of the path for its identity), so the events' kinds do not matter and a lost
//   or merged event costs nothing.
// - kReopening: `current_` was renamed or removed. It stays open and is still read, since its
//   writer may go on writing to it until told to reopen; we wait for the path to name a file.
// - kSwitching: a new file is open as `next_`, but still empty. A writer switches from the old
//   file to the new one at some moment, so once the new file has data, everything the writer
//   put into the old one is there to be read: drain `current_` one last time, then move on.
//   Until then the old file is still followed.
class Tracker {
public:
    Tracker(std::string path, FollowerOptions options, HandOver& hand_over, UniqueFd inotify_fd)
        : path_(std::move(path)), options_(std::move(options)), hand_over_(hand_over),
          inotify_fd_(std::move(inotify_fd)), chunk_(kReadChunk) {}

    void Run() {
        try {
            if (options_.start_offset < 0) {
                fail("Can't seek to offset " + std::to_string(options_.start_offset) + " in " +
                     path_);
                return;
            }
            while (advance() == Flow::kOn) {
                if (waitForChange() == Flow::kEnd) {
                    return;
                }
            }
        } catch (const std::exception& e) {
            // Out of memory for an enormous line is the one realistic case.
            fail("Stopped following " + path_ + ": " + e.what());
        }
    }

private:
    enum class Phase { kFirstOpen, kFollowing, kReopening, kSwitching };
    // kEnd: the thread is to end, because it is being stopped or the queue has been closed.
    enum class Flow { kOn, kEnd };

    void say(const std::string& message) { options_.diagnostics(message); }

    // An error the follower cannot get past: report it and close the queue for good.
    Flow fail(const std::string& message) {
        say(message);
        hand_over_.Close();
        return Flow::kEnd;
    }

    Flow fatal(const std::string& message) {
        options_.fatal(message);
        hand_over_.Close();
        return Flow::kEnd;
    }

    Flow advance() {
        for (;;) {
            switch (phase_) {
            case Phase::kFirstOpen: {
                std::optional<OpenFile> opened;
                if (openPath(opened) == Flow::kEnd) {
                    return Flow::kEnd;
                }
                if (!opened) {
                    if (!announced_waiting_) {
                        say("Waiting for " + path_ + " to appear...");
                        announced_waiting_ = true;
                    }
                    bool watch_moved = false;
                    if (watchNearestDir(watch_moved) == Flow::kEnd) {
                        return Flow::kEnd;
                    }
                    if (watch_moved) {
                        continue;
                    }
                    return Flow::kOn;
                }
                const std::int64_t start = options_.start_offset;
                if (::lseek(opened->fd.Get(), start, SEEK_SET) < 0) {
                    return fail("Can't seek to offset " + std::to_string(start) + " in " + path_ +
                                ": " + systemErrorText(errno));
                }
                opened->read_offset = start;
                opened->hold_until_change = start > opened->size_at_open;
                current_ = std::move(opened);
                phase_ = Phase::kFollowing;
                continue;
            }
            case Phase::kFollowing:
                if (const Flow flow = follow(); flow != Flow::kOn || phase_ == Phase::kFollowing) {
                    return flow;
                }
                continue;
            case Phase::kReopening: {
                if (drain(*current_) == Flow::kEnd) {
                    return Flow::kEnd;
                }
                std::optional<OpenFile> opened;
                if (openPath(opened) == Flow::kEnd) {
                    return Flow::kEnd;
                }
                if (!opened) {
                    bool watch_moved = false;
                    if (watchNearestDir(watch_moved) == Flow::kEnd) {
                        return Flow::kEnd;
                    }
                    if (watch_moved) {
                        continue;
                    }
                    return Flow::kOn;
                }
                say("Successfully reopened " + path_);
                if (opened->dev == current_->dev && opened->ino == current_->ino) {
                    // Moved away and back again: the same file, so reading goes on where it is.
                    release(opened);
                    phase_ = Phase::kFollowing;
                    continue;
                }
                next_ = std::move(opened);
                phase_ = Phase::kSwitching;
                continue;
            }
            case Phase::kSwitching:
                if (const Flow flow = switchOver();
                    flow != Flow::kOn || phase_ == Phase::kSwitching) {
                    return flow;
                }
                continue;
            }
        }
    }

    // kFollowing: one examination of `current_`, then reading whatever is new.
    Flow follow() {
        OpenFile& file = *current_;
        struct stat st {};
        if (::fstat(file.fd.Get(), &st) != 0) {
            return fatal("Can't examine " + path_ + ": " + systemErrorText(errno));
        }
        std::optional<struct stat> at_path;
        if (statPath(at_path) == Flow::kEnd) {
            return Flow::kEnd;
        }
        if (isGone(file, st, at_path)) {
            // Nothing written before the rotation may be lost: read the old file to its end
            // before anything else.
            if (drain(file) == Flow::kEnd) {
                return Flow::kEnd;
            }
            say("Re-opening moved/deleted file " + path_ + " ...");
            phase_ = Phase::kReopening;
            return Flow::kOn;
        }
        if (file.hold_until_change) {
            if (!file.modified && st.st_size == file.size_at_open &&
                sameTime(st.st_mtim, file.mtime_at_open)) {
                return Flow::kOn;
            }
            file.hold_until_change = false;
        }
        file.modified = false;
        if (st.st_size < file.read_offset) {
            // A shrink means the bytes we stood after are gone (copytruncate, or a start offset
            // beyond an end that was never reached): start again from the beginning.
            say("Re-opening truncated file " + path_ + " ...");
            if (::lseek(file.fd.Get(), 0, SEEK_SET) < 0) {
                return fail("Can't seek to the start of " + path_ + ": " + systemErrorText(errno));
            }
            file.read_offset = 0;
            file.line_count = 0;
            say("Successfully reopened truncated " + path_);
        }
        return drain(file);
    }

    // kSwitching: promote `next_` once it has data, or give it up if it went away while empty.
    Flow switchOver() {
        struct stat st {};
        if (::fstat(next_->fd.Get(), &st) != 0) {
            return fatal("Can't examine " + path_ + ": " + systemErrorText(errno));
        }
        if (st.st_size > 0) {
            // The size was read first: whatever the writer put into the old file before its
            // first write to the new one is readable now.
            if (drain(*current_) == Flow::kEnd) {
                return Flow::kEnd;
            }
            release(current_);
            current_ = std::move(next_);
            next_.reset();
            phase_ = Phase::kFollowing;
            return Flow::kOn;
        }
        std::optional<struct stat> at_path;
        if (statPath(at_path) == Flow::kEnd) {
            return Flow::kEnd;
        }
        if (isGone(*next_, st, at_path)) {
            release(next_);
            say("Re-opening moved/deleted file " + path_ + " ...");
            phase_ = Phase::kReopening;
            return Flow::kOn;
        }
        return drain(*current_);
    }

    static bool isGone(const OpenFile& file, const struct stat& held,
                       const std::optional<struct stat>& at_path) {
        return held.st_nlink == 0 || !at_path || at_path->st_dev != file.dev ||
               at_path->st_ino != file.ino;
    }

    // What the path names now; nothing when it names nothing.
    Flow statPath(std::optional<struct stat>& out) {
        out.reset();
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) {
            out = st;
            return Flow::kOn;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            return Flow::kOn;
        }
        return fatal("Can't examine " + path_ + ": " + systemErrorText(errno));
    }

    // Opens the path and watches the file; `out` stays empty when the path names nothing.
    Flow openPath(std::optional<OpenFile>& out) {
        out.reset();
        int fd = -1;
        do {
            // O_NONBLOCK: a FIFO at the path must not block the thread in open().
            fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return Flow::kOn;
            }
            return fail("Can't open " + path_ + ": " + systemErrorText(errno));
        }
        OpenFile file;
        file.fd = UniqueFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return fatal("Can't examine " + path_ + ": " + systemErrorText(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return fail("Can't follow " + path_ + ": not a regular file");
        }
        file.dev = st.st_dev;
        file.ino = st.st_ino;
        file.size_at_open = st.st_size;
        file.mtime_at_open = st.st_mtim;
        // Watching through the descriptor ties the watch to the very file we hold, even if the
        // path was replaced a moment after the open.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
        file.wd = ::inotify_add_watch(inotify_fd_.Get(), by_descriptor.c_str(), kFileEvents);
        if (file.wd < 0 && errno == ENOENT) {
            // No /proc: the name must do. Should it name another file by now, the examination
            // after the next event sees the other inode and treats it as a rotation.
            file.wd = ::inotify_add_watch(inotify_fd_.Get(), path_.c_str(), kFileEvents);
            if (file.wd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
                file.wd = -1; // gone already: the directory watch reports what follows
                out = std::move(file);
                return Flow::kOn;
            }
        }
        if (file.wd < 0) {
            return fatal("Can't watch " + path_ + " for changes: " + systemErrorText(errno));
        }
        out = std::move(file);
        return Flow::kOn;
    }

    // Watches the nearest existing directory on the way up from the path, where the path's
    // next component will appear. `moved` tells that the watch now covers another directory
    // than before: the caller must look at the path again, since what happened before the new
    // watch existed was not reported.
    Flow watchNearestDir(bool& moved) {
        moved = false;
        std::string dir = parentDir(path_);
        bool found = false;
        for (;;) {
            struct stat st {};
            if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                found = true;
                break;
            }
            std::string up = parentDir(dir);
            if (up == dir) {
                break;
            }
            dir = std::move(up);
        }
        if (!found) {
            return fatal("Can't watch " + path_ + " for changes: no directory on its path exists");
        }
        const int wd = ::inotify_add_watch(inotify_fd_.Get(), dir.c_str(), kDirEvents);
        if (wd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                moved = true; // it went away since the stat: look again
                return Flow::kOn;
            }
            return fatal("Can't watch " + dir + " for changes: " + systemErrorText(errno));
        }
        if (wd != dir_wd_) {
            if (dir_wd_ >= 0) {
                ::inotify_rm_watch(inotify_fd_.Get(), dir_wd_);
            }
            dir_wd_ = wd;
            moved = true;
        }
        return Flow::kOn;
    }

    // Closes a file and drops its watch, unless another open file shares that watch (the same
    // inode opened twice gets the same watch descriptor).
    void release(std::optional<OpenFile>& file) {
        if (!file) {
            return;
        }
        const int wd = file->wd;
        const bool shared = (current_ && &*current_ != &*file && current_->wd == wd) ||
                            (next_ && &*next_ != &*file && next_->wd == wd);
        if (wd >= 0 && !shared) {
            ::inotify_rm_watch(inotify_fd_.Get(), wd);
        }
        file.reset();
    }

    // Reads to the end of the file, handing over each line; a last line without line feed is
    // handed over as it is.
    Flow drain(OpenFile& file) {
        for (;;) {
            const ssize_t got = ::read(file.fd.Get(), chunk_.data(), chunk_.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail("Can't read " + path_ + ": " + systemErrorText(errno));
            }
            if (got == 0) {
                break;
            }
            const auto length = static_cast<std::size_t>(got);
            const std::int64_t chunk_start = file.read_offset;
            file.read_offset += got;
            std::size_t begin = 0;
            while (begin < length) {
                const void* found = std::memchr(chunk_.data() + begin, '\n', length - begin);
                if (found == nullptr) {
                    file.partial.append(chunk_.data() + begin, length - begin);
                    break;
                }
                const auto end =
                    static_cast<std::size_t>(static_cast<const char*>(found) - chunk_.data());
                file.partial.append(chunk_.data() + begin, end - begin);
                if (handOver(file, chunk_start + static_cast<std::int64_t>(end) + 1) ==
                    Flow::kEnd) {
                    return Flow::kEnd;
                }
                begin = end + 1;
            }
        }
        if (!file.partial.empty()) {
            return handOver(file, file.read_offset);
        }
        return Flow::kOn;
    }

    Flow handOver(OpenFile& file, std::int64_t end_offset) {
        LineEvent line{std::move(file.partial), ++file.line_count, Position{end_offset, 0}};
        file.partial.clear();
        return hand_over_.Offer(std::move(line)) ? Flow::kOn : Flow::kEnd;
    }

    Flow waitForChange() {
        std::array<pollfd, 2> fds{};
        fds[0] = pollfd{inotify_fd_.Get(), POLLIN, 0};
        fds[1] = pollfd{hand_over_.StopFd(), POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(fds.data(), fds.size(), kQuietRecheckMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            return fatal("Can't wait for changes to " + path_ + ": " + systemErrorText(errno));
        }
        if (fds[1].revents != 0) {
            return Flow::kEnd;
        }
        if (fds[0].revents != 0) {
            return readEvents();
        }
        return Flow::kOn;
    }

    // Empties the inotify queue. The events only wake the thread; the examination decides what
    // happened. Two things are noted: MODIFY on the file (it changed, even if its size and time
    // look the same) and the directory watch ending with its directory.
    Flow readEvents() {
        std::array<char, kEventBufferSize> buffer{};
        for (;;) {
            const ssize_t got = ::read(inotify_fd_.Get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    return Flow::kOn;
                }
                return fatal("Can't read change notifications for " + path_ + ": " +
                             systemErrorText(errno));
            }
            const auto length = static_cast<std::size_t>(got);
            std::size_t at = 0;
            while (length - at >= sizeof(inotify_event)) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + at, sizeof event);
                if (event.len > length - at - sizeof event) {
                    break;
                }
                at += sizeof event + event.len;
                noteEvent(event);
            }
            if (length == 0) {
                return Flow::kOn;
            }
        }
    }

    void noteEvent(const inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            if (current_) {
                current_->modified = true;
            }
            return;
        }
        if (current_ && event.wd == current_->wd && (event.mask & IN_MODIFY) != 0) {
            current_->modified = true;
        }
        if (event.wd == dir_wd_ && (event.mask & IN_IGNORED) != 0) {
            dir_wd_ = -1;
        }
    }

    const std::string path_;
    FollowerOptions options_;
    HandOver& hand_over_;
    UniqueFd inotify_fd_;
    std::vector<char> chunk_;
    Phase phase_ = Phase::kFirstOpen;
    bool announced_waiting_ = false;
    std::optional<OpenFile> current_;
    std::optional<OpenFile> next_;
    int dir_wd_ = -1;
};

} // namespace

struct Follower::Impl {
    Impl(std::string path, FollowerOptions options, UniqueFd inotify_fd, UniqueFd ready_fd,
         UniqueFd stop_fd)
        : hand_over(std::move(ready_fd), std::move(stop_fd)),
          tracker(std::move(path), std::move(options), hand_over, std::move(inotify_fd)) {}

    HandOver hand_over;
    Tracker tracker;
    std::thread thread;
};

Follower::Follower(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Follower::~Follower() {
    impl_->hand_over.RequestStop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int Follower::ReadyFd() const {
    return impl_->hand_over.ReadyFd();
}

Follower::Take Follower::TryTake(LineEvent& out) {
    return impl_->hand_over.TryTake(out);
}

base::Result<std::unique_ptr<Follower>> Follower::Start(std::string path, FollowerOptions options) {
    if (path.empty()) {
        return base::Fail("no file name given");
    }
    if (!options.diagnostics) {
        options.diagnostics = [](std::string_view message) { base::LogLine(message); };
    }
    if (!options.fatal) {
        options.fatal = [](std::string_view message) {
            base::LogLine(message);
            // Not exit(): other threads are running, and static destructors must not race
            // them. The log has already gone out with write(2).
            std::_Exit(1);
        };
    }
    UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_fd.Valid()) {
        return base::Fail("cannot set up change notification: " + systemErrorText(errno));
    }
    UniqueFd ready_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!ready_fd.Valid()) {
        return base::Fail("cannot create an eventfd: " + systemErrorText(errno));
    }
    UniqueFd stop_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop_fd.Valid()) {
        return base::Fail("cannot create an eventfd: " + systemErrorText(errno));
    }
    std::unique_ptr<Follower> follower(new Follower(
        std::make_unique<Impl>(std::move(path), std::move(options), std::move(inotify_fd),
                               std::move(ready_fd), std::move(stop_fd))));
    try {
        Impl* const impl = follower->impl_.get();
        impl->thread = std::thread([impl] { impl->tracker.Run(); });
    } catch (const std::system_error& e) {
        return base::Fail(std::string("cannot start a thread: ") + e.what());
    }
    return follower;
}

} // namespace vorlan::tail
