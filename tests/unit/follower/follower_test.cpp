#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "vorlan-tail/follower.hpp"

namespace vorlan::tail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long anything that should happen may take, sanitizers included.
constexpr auto kDeadline = 10s;
// How long we watch for something that must not happen.
constexpr auto kQuiet = 300ms;

// Messages a follower reported from its thread.
class Reports {
public:
    void Add(std::string_view message) {
        const std::lock_guard lock(mutex_);
        messages_.emplace_back(message);
    }

    std::vector<std::string> All() const {
        const std::lock_guard lock(mutex_);
        return messages_;
    }

    int Count(std::string_view message) const {
        const std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& m : messages_) {
            count += m == message ? 1 : 0;
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds within = kDeadline) {
    const auto deadline = Clock::now() + within;
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Whether this process holds `path` open: shows that a follower has opened its file, which
// Start() does not wait for.
bool heldOpen(const fs::path& path) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
        if (fs::read_symlink(entry.path(), ignored) == path) {
            return true;
        }
    }
    return false;
}

bool fdReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// A follower with its reports captured; the reports outlive the follower's thread.
struct Followed {
    std::shared_ptr<Reports> diagnostics = std::make_shared<Reports>();
    std::shared_ptr<Reports> fatals = std::make_shared<Reports>();
    std::unique_ptr<Follower> follower;

    Followed(const fs::path& path, std::int64_t start_offset) {
        FollowerOptions options;
        options.start_offset = start_offset;
        options.diagnostics = [d = diagnostics](std::string_view m) { d->Add(m); };
        options.fatal = [f = fatals](std::string_view m) { f->Add(m); };
        auto started = Follower::Start(path.string(), std::move(options));
        if (started) {
            follower = std::move(*started);
        } else {
            ADD_FAILURE() << "Start: " << started.error().message;
        }
    }

    // The next line, waiting for ReadyFd as an event loop would; nothing when the queue is
    // closed or nothing came within `within`.
    std::optional<LineEvent> Next(std::chrono::milliseconds within = kDeadline) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            LineEvent line;
            switch (follower->TryTake(line)) {
            case Follower::Take::kLine:
                return line;
            case Follower::Take::kClosed:
                return std::nullopt;
            case Follower::Take::kNotReady:
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            fdReadable(follower->ReadyFd(), static_cast<int>(left.count()));
        }
    }

    bool Closed() {
        LineEvent line;
        return follower->TryTake(line) == Follower::Take::kClosed;
    }

    bool WaitForClosed() { return fdReadable(follower->ReadyFd(), 10'000) && Closed(); }
};

struct WantLine {
    std::string text;
    std::int64_t line_count;
    std::int64_t offset;
};

void expectLine(const std::optional<LineEvent>& got, const WantLine& want) {
    ASSERT_TRUE(got.has_value()) << "no line; wanted \"" << want.text << "\"";
    EXPECT_EQ(got->text, want.text);
    EXPECT_EQ(got->line_count, want.line_count) << want.text;
    EXPECT_EQ(got->position.offset, want.offset) << want.text;
    EXPECT_EQ(got->position.whence, 0);
}

void writeFile(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

void appendFile(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Writes the file elsewhere and renames it into place, so that it appears whole.
void placeFile(const fs::path& path, std::string_view content) {
    const fs::path staged = path.string() + ".staged";
    writeFile(staged, content);
    ASSERT_EQ(::rename(staged.c_str(), path.c_str()), 0);
}

test::TempDir makeDir() {
    auto dir = test::TempDir::Create("vorlan-follower-");
    if (!dir) {
        ADD_FAILURE() << dir.error().message;
        std::abort();
    }
    return std::move(*dir);
}

// Runs `body` in a child process and gives its exit status (-1 when it did not exit).
int runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Reading from the start offset, line splitting, and following at the end of the file.
TEST(FollowerTest, DeliversLinesFromTheStartOffsetThenFollows) {
    struct Case {
        std::string name;
        std::string content;
        std::int64_t start_offset;
        std::vector<WantLine> want;
    };
    const std::vector<Case> cases = {
        {"from the start", "alpha\nbeta\n", 0, {{"alpha", 1, 6}, {"beta", 2, 11}}},
        {"in the middle of a line", "alpha\nbeta\n", 2, {{"pha", 1, 6}, {"beta", 2, 11}}},
        {"at a line start", "alpha\nbeta\n", 6, {{"beta", 1, 11}}},
        {"at the end", "alpha\nbeta\n", 11, {}},
        {"empty file", "", 0, {}},
        {"carriage returns and empty lines kept",
         "a\r\n\n\r\nb\n",
         0,
         {{"a\r", 1, 3}, {"", 2, 4}, {"\r", 3, 6}, {"b", 4, 8}}},
        {"incomplete last line delivered as it is", "one\ntwo", 0, {{"one", 1, 4}, {"two", 2, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = makeDir();
        const fs::path path = dir / "app.log";
        writeFile(path, c.content);
        Followed f(path, c.start_offset);
        ASSERT_TRUE(f.follower);
        for (const auto& want : c.want) {
            expectLine(f.Next(), want);
        }
        EXPECT_FALSE(f.Next(kQuiet).has_value());
        // At the end it waits for more; what is appended comes as its own line, also after an
        // incomplete line.
        appendFile(path, "more\n");
        const auto count = static_cast<std::int64_t>(c.want.size()) + 1;
        const auto size = static_cast<std::int64_t>(c.content.size()) + 5;
        expectLine(f.Next(), {"more", count, size});
        EXPECT_TRUE(f.diagnostics->All().empty());
        EXPECT_TRUE(f.fatals->All().empty());
    }
}

TEST(FollowerTest, IncompleteLineAndItsRestArriveAsTwoLines) {
    auto dir = makeDir();
    const fs::path path = dir / "app.log";
    writeFile(path, "");
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    appendFile(path, "sshd[1]: head");
    expectLine(f.Next(), {"sshd[1]: head", 1, 13});
    appendFile(path, " and rest\r\nnext\n");
    expectLine(f.Next(), {" and rest\r", 2, 24});
    expectLine(f.Next(), {"next", 3, 29});
}

TEST(FollowerTest, StartOffsetBeyondTheEndWaitsForTheNextChange) {
    struct Case {
        std::string name;
        bool rewrite; // else append
        std::string change;
        bool want_truncated;
        std::vector<WantLine> want;
    };
    // The file holds "abc\n" (4 bytes) and reading is to start at 10.
    const std::vector<Case> cases = {
        {"grows past the offset: read from the offset",
         false,
         "defghijkl\nnext\n",
         false,
         {{"jkl", 1, 14}, {"next", 2, 19}}},
        {"grows but stays shorter: truncated, read from the start",
         false,
         "de\n",
         true,
         {{"abc", 1, 4}, {"de", 2, 7}}},
        {"rewritten shorter: truncated, read from the start", true, "xy\n", true, {{"xy", 1, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = makeDir();
        const fs::path path = dir / "app.log";
        writeFile(path, "abc\n");
        Followed f(path, 10);
        ASSERT_TRUE(f.follower);
        ASSERT_TRUE(waitUntil([&] { return heldOpen(path); }));
        EXPECT_FALSE(f.Next(kQuiet).has_value());
        EXPECT_FALSE(f.Closed());
        if (c.rewrite) {
            writeFile(path, c.change);
        } else {
            appendFile(path, c.change);
        }
        for (const auto& want : c.want) {
            expectLine(f.Next(), want);
        }
        const std::string p = path.string();
        const std::vector<std::string> want_reports =
            c.want_truncated ? std::vector<std::string>{"Re-opening truncated file " + p + " ...",
                                                        "Successfully reopened truncated " + p}
                             : std::vector<std::string>{};
        EXPECT_EQ(f.diagnostics->All(), want_reports);
    }
}

TEST(FollowerTest, NegativeStartOffsetClosesTheQueueAtOnce) {
    auto dir = makeDir();
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "file exists" : "file missing");
        const fs::path path = dir / (exists ? "there.log" : "missing.log");
        if (exists) {
            writeFile(path, "line\n");
        }
        Followed f(path, -5);
        ASSERT_TRUE(f.follower);
        ASSERT_TRUE(f.WaitForClosed());
        // It stays closed, and the ready descriptor stays readable.
        EXPECT_TRUE(f.Closed());
        EXPECT_TRUE(fdReadable(f.follower->ReadyFd(), 0));
        EXPECT_EQ(f.diagnostics->All().size(), 1U);
    }
}

TEST(FollowerTest, MissingFileIsWaitedForAndTheStartOffsetAppliesWhenItAppears) {
    auto dir = makeDir();
    const fs::path path = dir / "later.log";
    Followed f(path, 3);
    ASSERT_TRUE(f.follower);
    const std::string waiting = "Waiting for " + path.string() + " to appear...";
    ASSERT_TRUE(waitUntil([&] { return f.diagnostics->Count(waiting) == 1; }));
    EXPECT_FALSE(f.Next(kQuiet).has_value());
    writeFile(dir / "unrelated.log", "not this one\n");
    EXPECT_FALSE(f.Next(kQuiet).has_value());
    writeFile(path, "abcdef\nxyz\n");
    expectLine(f.Next(), {"def", 1, 7});
    expectLine(f.Next(), {"xyz", 2, 11});
    EXPECT_EQ(f.diagnostics->All(), std::vector<std::string>{waiting});
}

TEST(FollowerTest, MissingDirectoriesAreWaitedFor) {
    auto dir = makeDir();
    const fs::path path = dir / "a" / "b" / "app.log";
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    ASSERT_TRUE(waitUntil([&] { return f.diagnostics->All().size() == 1; }));
    fs::create_directory(dir / "a");
    EXPECT_FALSE(f.Next(kQuiet).has_value());
    // The rest of the path appears at once, with the file already in it.
    fs::create_directories(dir / "staging" / "b");
    writeFile(dir / "staging" / "b" / "app.log", "first\n");
    fs::rename(dir / "staging" / "b", dir / "a" / "b");
    expectLine(f.Next(), {"first", 1, 6});
    appendFile(path, "second\n");
    expectLine(f.Next(), {"second", 2, 13});
    EXPECT_TRUE(f.fatals->All().empty());
}

// One rotation of each kind, with a line appended right before it.
TEST(FollowerTest, FollowsRotationToTheNewFileAfterReadingTheOldOne) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> rotate; // leaves "new 1\nnew 2\n" at the path
    };
    const std::vector<Case> cases = {
        {"rename, then create",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".1");
             writeFile(p, "new 1\nnew 2\n");
         }},
        {"unlink, then create",
         [](const fs::path& p) {
             fs::remove(p);
             writeFile(p, "new 1\nnew 2\n");
         }},
        {"rename over it", [](const fs::path& p) { placeFile(p, "new 1\nnew 2\n"); }},
        {"rename, then create empty, then write",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".1");
             writeFile(p, "");
             appendFile(p, "new 1\nnew 2\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = makeDir();
        const fs::path path = dir / "app.log";
        writeFile(path, "old 1\nold 2\n");
        Followed f(path, 0);
        ASSERT_TRUE(f.follower);
        expectLine(f.Next(), {"old 1", 1, 6});
        expectLine(f.Next(), {"old 2", 2, 12});
        appendFile(path, "old 3\n");
        c.rotate(path);
        expectLine(f.Next(), {"old 3", 3, 18});
        expectLine(f.Next(), {"new 1", 1, 6});
        expectLine(f.Next(), {"new 2", 2, 12});
        appendFile(path, "new 3\n");
        expectLine(f.Next(), {"new 3", 3, 18});
        const std::string p = path.string();
        EXPECT_EQ(f.diagnostics->All(),
                  (std::vector<std::string>{"Re-opening moved/deleted file " + p + " ...",
                                            "Successfully reopened " + p}));
    }
}

// Takes lines on a thread of its own, as the event loop would, while a test writes.
class Collector {
public:
    explicit Collector(Followed& followed)
        : thread_([this, &followed] {
              while (!stop_) {
                  if (auto line = followed.Next(50ms)) {
                      const std::lock_guard lock(mutex_);
                      lines_.push_back(std::move(*line));
                  }
              }
          }) {}
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    ~Collector() {
        stop_ = true;
        thread_.join();
    }

    std::size_t Count() const {
        const std::lock_guard lock(mutex_);
        return lines_.size();
    }

    std::vector<LineEvent> Lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LineEvent> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A writer that keeps its descriptor, as a logging daemon does: it goes on writing to the
// renamed file until it is told to reopen, which happens after the new file exists.
class HeldWriter {
public:
    explicit HeldWriter(const fs::path& path) { Reopen(path); }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;
    ~HeldWriter() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void Reopen(const fs::path& path) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
        offset_ = 0;
        count_ = 0;
    }

    // Writes one numbered line and records what the follower should deliver for it.
    void Line(int number) {
        const std::string text = "sshd[" + std::to_string(number) + "]: line";
        const std::string bytes = text + "\n";
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        offset_ += static_cast<std::int64_t>(bytes.size());
        want_.push_back({text, ++count_, offset_});
    }

    const std::vector<WantLine>& Want() const { return want_; }

private:
    int fd_ = -1;
    std::int64_t offset_ = 0;
    std::int64_t count_ = 0;
    std::vector<WantLine> want_;
};

TEST(FollowerTest, RepeatedRotationsWithAWriterThatReopensLateLoseNothing) {
    constexpr int kRotations = 5;
    constexpr int kLinesPerFile = 40;
    auto dir = makeDir();
    const fs::path path = dir / "auth.log";
    const fs::path rotated = dir / "auth.log.1";
    writeFile(path, "");
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    Collector collector(f);
    const std::string reopened = "Successfully reopened " + path.string();

    HeldWriter writer(path);
    int number = 0;
    // Start() returns before the file is opened; the first line shows that it is.
    writer.Line(++number);
    ASSERT_TRUE(waitUntil([&] { return collector.Count() == 1; }));
    for (int rotation = 1; rotation <= kRotations; ++rotation) {
        SCOPED_TRACE(rotation);
        for (int i = 0; i < kLinesPerFile; ++i) {
            writer.Line(++number);
        }
        // Straight after writing: the rename comes before the follower has read it all.
        fs::rename(path, rotated);
        writer.Line(++number); // still to the old file, before the new one exists
        writeFile(path, "");
        ASSERT_TRUE(waitUntil([&] { return f.diagnostics->Count(reopened) == rotation; }))
            << ::testing::PrintToString(f.diagnostics->All());
        writer.Line(++number); // still to the old file, after the follower opened the new one
        writer.Reopen(path);
    }
    writer.Line(++number);

    const auto& want = writer.Want();
    ASSERT_TRUE(waitUntil([&] { return collector.Count() >= want.size(); }));
    EXPECT_FALSE(waitUntil([&] { return collector.Count() > want.size(); }, kQuiet));
    const auto got = collector.Lines();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].text);
        expectLine(got[i], want[i]);
    }
    EXPECT_EQ(f.diagnostics->Count("Re-opening moved/deleted file " + path.string() + " ..."),
              kRotations);
    EXPECT_EQ(f.diagnostics->All().size(), static_cast<std::size_t>(2 * kRotations));
}

TEST(FollowerTest, CopytruncateIsReadAgainFromTheStart) {
    auto dir = makeDir();
    const fs::path path = dir / "app.log";
    writeFile(path, "one\ntwo\n");
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    expectLine(f.Next(), {"one", 1, 4});
    expectLine(f.Next(), {"two", 2, 8});
    appendFile(path, "three\n");
    expectLine(f.Next(), {"three", 3, 14});

    // logrotate's copytruncate: a copy, then the truncation; writing resumes from 0.
    fs::copy_file(path, dir / "app.log.1");
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    const std::string p = path.string();
    ASSERT_TRUE(waitUntil(
        [&] { return f.diagnostics->Count("Successfully reopened truncated " + p) == 1; }));
    appendFile(path, "after\n");
    expectLine(f.Next(), {"after", 1, 6});

    // A truncation that is rewritten at once is still seen while the new content is shorter
    // than what had been read.
    writeFile(path, "x\n");
    expectLine(f.Next(), {"x", 1, 2});
    EXPECT_EQ(f.diagnostics->All(),
              (std::vector<std::string>{"Re-opening truncated file " + p + " ...",
                                        "Successfully reopened truncated " + p,
                                        "Re-opening truncated file " + p + " ...",
                                        "Successfully reopened truncated " + p}));
}

TEST(FollowerTest, ATenMegabyteLineIsOneLine) {
    auto dir = makeDir();
    const fs::path path = dir / "app.log";
    const std::string big(std::size_t{10} * 1024 * 1024, 'x');
    writeFile(path, big + "\nshort\n");
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    const auto first = f.Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->text == big) << "length " << first->text.size();
    EXPECT_EQ(first->line_count, 1);
    EXPECT_EQ(first->position.offset, static_cast<std::int64_t>(big.size()) + 1);
    expectLine(f.Next(), {"short", 2, static_cast<std::int64_t>(big.size()) + 7});
}

TEST(FollowerTest, AFileThatCannotBeOpenedClosesTheQueue) {
    auto dir = makeDir();
    fs::permissions(dir.Path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path path = dir / "secret.log";
    writeFile(path, "hidden\n");
    fs::permissions(path, fs::perms::none);
    // Root opens anything, so the follower runs in a child that has become nobody.
    const int status = runInChild([&] {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
            return 10;
        }
        Followed f(path, 0);
        if (!f.follower) {
            return 11;
        }
        if (!f.WaitForClosed()) {
            return 12;
        }
        const auto reports = f.diagnostics->All();
        if (reports.size() != 1 || reports[0].find("Permission denied") == std::string::npos) {
            return 13;
        }
        return f.fatals->All().empty() ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
}

TEST(FollowerTest, APathThatCannotBeExaminedIsFatal) {
    auto dir = makeDir();
    const fs::path path = dir / "app.log";
    writeFile(path, "one\n");
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    expectLine(f.Next(), {"one", 1, 4});
    // A symbolic link to itself replaces the file: not gone, but not to be examined either.
    const fs::path loop = dir / "loop";
    fs::create_symlink(path.filename(), loop);
    fs::rename(loop, path);
    ASSERT_TRUE(f.WaitForClosed());
    EXPECT_EQ(f.fatals->All(), std::vector<std::string>{"Can't examine " + path.string() +
                                                        ": Too many levels of symbolic links"});
}

TEST(FollowerTest, StartFailsOnlyWhenItCannotStartAtAll) {
    EXPECT_FALSE(Follower::Start("", {}).has_value());
    // With no descriptor left, not even the inotify instance can be had.
    const int status = runInChild([] {
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 10;
        }
        auto started = Follower::Start("/nonexistent/app.log", {});
        if (started) {
            return 11;
        }
        return started.error().message.find("Too many open files") != std::string::npos ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
}

// The queue holds nothing: a consumer that does not take holds the follower up, loses
// nothing, and sees only one line on offer at a time.
TEST(FollowerTest, TheHandOverHoldsNothingAndWaitsForTheConsumer) {
    auto dir = makeDir();
    const fs::path path = dir / "app.log";
    writeFile(path, "one\ntwo\nthree\n");
    Followed f(path, 0);
    ASSERT_TRUE(f.follower);
    ASSERT_TRUE(fdReadable(f.follower->ReadyFd(), 10'000));
    // While nobody takes, the follower waits, with the first line still the one on offer, and
    // a rotation meanwhile changes nothing for what was written before it.
    appendFile(path, "four\n");
    fs::rename(path, path.string() + ".1");
    writeFile(path, "new\n");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(fdReadable(f.follower->ReadyFd(), 0));
    expectLine(f.Next(0ms), {"one", 1, 4});
    expectLine(f.Next(), {"two", 2, 8});
    expectLine(f.Next(), {"three", 3, 14});
    expectLine(f.Next(), {"four", 4, 19});
    expectLine(f.Next(), {"new", 1, 4});
    // Nothing on offer: the descriptor is quiet and nothing can be taken.
    EXPECT_FALSE(fdReadable(f.follower->ReadyFd(), static_cast<int>(kQuiet.count())));
    LineEvent none;
    none.text = "untouched";
    EXPECT_EQ(f.follower->TryTake(none), Follower::Take::kNotReady);
    EXPECT_EQ(none.text, "untouched");
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(FollowerTest, IdleFollowersUseNoCpu) {
    auto dir = makeDir();
    const fs::path path = dir / "app.log";
    writeFile(path, "one\n");
    Followed following(path, 0);
    Followed waiting(dir / "missing" / "app.log", 0);
    ASSERT_TRUE(following.follower && waiting.follower);
    expectLine(following.Next(), {"one", 1, 4});
    ASSERT_TRUE(waitUntil([&] { return waiting.diagnostics->All().size() == 1; }));

    const double before = cpuSeconds();
    std::this_thread::sleep_for(2s); // the measurement itself: nothing to wait for
    const double used = cpuSeconds() - before;
    EXPECT_LT(used, 0.02) << "CPU seconds used while idle";
    // Still alive after the quiet spell.
    appendFile(path, "two\n");
    expectLine(following.Next(), {"two", 2, 8});
}

TEST(FollowerTest, DestructionIsPromptInEveryWait) {
    struct Case {
        std::string name;
        std::string content; // nothing: the file is missing
        bool take_all;
    };
    const std::vector<Case> cases = {
        {"a line on offer", "one\ntwo\n", false},
        {"waiting for the file to change", "one\n", true},
        {"waiting for the file to appear", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = makeDir();
        const fs::path path = dir / "app.log";
        if (!c.content.empty()) {
            writeFile(path, c.content);
        }
        auto f = std::make_unique<Followed>(path, 0);
        ASSERT_TRUE(f->follower);
        if (c.content.empty()) {
            ASSERT_TRUE(waitUntil([&] { return f->diagnostics->All().size() == 1; }));
        } else if (c.take_all) {
            ASSERT_TRUE(f->Next().has_value());
            EXPECT_FALSE(f->Next(kQuiet).has_value());
        } else {
            ASSERT_TRUE(fdReadable(f->follower->ReadyFd(), 10'000));
        }
        const auto start = Clock::now();
        f.reset();
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

} // namespace
} // namespace vorlan::tail
