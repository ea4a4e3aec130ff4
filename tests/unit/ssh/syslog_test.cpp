// The system-log writer against real Unix sockets in a temporary folder: which socket it
// picks, the bytes of each message, and what happens when the daemon goes away.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "vorlan-ssh/log.hpp"

namespace vorlan::ssh {
namespace {

// Wait for a message a test expects; places that must stay empty are polled with no wait instead,
// so a passing run never sits out this time.
constexpr int kReceiveTimeoutMs = 2000;

// The frame is the priority, the given time text and pid, the tag, then the line with exactly one
// final line feed, appended only when the line does not already end in one.
TEST(FrameSyslogMessage, PriorityTimeTagPidAndOneFinalLineFeed) {
    struct Case {
        std::string name, line, want;
    };
    const std::string head = "<38>Jan  2 03:04:05 vorlan-ssh[4242]: ";
    // Only a final '\n' ends a line: an inner one stays in the body, and "a\r" still gets "\n"
    // appended, giving "a\r\n".
    const std::vector<Case> cases = {
        {"line with its line feed", "2024/01/02 03:04:05 hello\n",
         head + "2024/01/02 03:04:05 hello\n"},
        {"line feed added", "2024/01/02 03:04:05 hello", head + "2024/01/02 03:04:05 hello\n"},
        {"empty line", "", head + "\n"},
        {"inner line feed kept", "a\nb", head + "a\nb\n"},
        {"carriage return is no line feed", "a\r", head + "a\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameSyslogMessage(c.line, "Jan  2 03:04:05", 4242), c.want);
    }
}

// An owned file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The descriptor is taken out of other before reset closes the current one; on self-move
        // fd_ is already -1 when reset runs, so nothing is closed and the descriptor survives.
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// A socket bound at `path`, listening when it is a stream socket. The path is replaced.
Fd bindUnix(const std::string& path, int type) {
    // A socket file left by an earlier case, or by a daemon "restart" below, would make bind fail,
    // so the path is cleared first.
    std::filesystem::remove(path);
    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = unixAddress(path);
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that yields a
    // value; a failed bind is reported with the path and the errno text.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0)
        << path << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
}

// poll also reports a hang-up or an error as ready, so callers must still handle a read that
// returns zero or below.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// One datagram, or nothing within the time-out.
std::optional<std::string> receiveDatagram(int fd, int timeout_ms = kReceiveTimeoutMs) {
    // The recv below does not block, so this poll is the only wait; a zero time-out sees only what
    // is already queued.
    if (!readable(fd, timeout_ms)) {
        return std::nullopt;
    }
    std::string buffer(1 << 20, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// Accepts one connection on a listening socket, or an empty Fd within the time-out.
Fd acceptOne(int listener, int timeout_ms = kReceiveTimeoutMs) {
    // Waiting first keeps accept4 from blocking when nobody connected; a failed accept4 returns
    // -1, which also makes an empty Fd.
    if (!readable(listener, timeout_ms)) {
        return Fd();
    }
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads from a stream until `size` bytes have arrived, the peer closes or nothing comes.
std::string readStream(int fd, std::size_t size) {
    // Each read takes up to 64 KiB, so the result may exceed size; callers that need an exact
    // total check the length afterwards.
    std::string text;
    char buffer[65536];
    // The wait restarts for each chunk; the loop ends at size bytes, after a silent time-out, or
    // at a read of 0 (the peer closed) or below.
    while (text.size() < size && readable(fd, kReceiveTimeoutMs)) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

class SyslogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::Create("vorlan-syslog-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
    }

    std::string path(const std::string& name) const { return (*dir_ / name).string(); }

    // The framing that the writer must produce for `line` sent now by this process.
    static std::regex framed(const std::string& line) {
        // The time is matched by its shape only, "Mmm dd hh:mm:ss" with a blank-padded day, since
        // it comes from the clock; the pid is this process's. line goes into the pattern
        // unescaped, so callers pass no regex meta characters, and the single final "\n" makes
        // regex_match fail on a doubled or missing line feed.
        return std::regex("<38>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                          "vorlan-ssh\\[" +
                          std::to_string(::getpid()) + "\\]: " + line + "\n");
    }

    std::optional<test::TempDir> dir_;
};

// Datagram sockets are tried on every path before stream sockets are tried at all.
TEST_F(SyslogWriterTest, SearchOrder) {
    enum class Kind { kNone, kDatagram, kStream, kRegularFile };
    struct Case {
        std::string name;
        std::vector<Kind> at; // what lies at each of the three paths
        int want;             // index of the path that must get the message
    };
    // In the third case the datagram socket at index 2 beats streams at 0 and 1, which holds only
    // if every path is tried for a datagram before any stream is tried.
    const std::vector<Case> cases = {
        {"all datagram: the first", {Kind::kDatagram, Kind::kDatagram, Kind::kDatagram}, 0},
        {"first missing", {Kind::kNone, Kind::kDatagram, Kind::kDatagram}, 1},
        {"datagram beats an earlier stream", {Kind::kStream, Kind::kStream, Kind::kDatagram}, 2},
        {"only streams: the first", {Kind::kNone, Kind::kStream, Kind::kStream}, 1},
        {"a plain file is skipped", {Kind::kRegularFile, Kind::kStream, Kind::kNone}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> paths;
        std::vector<Fd> sockets;
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            paths.push_back(path("log" + std::to_string(i)));
            std::filesystem::remove(paths.back());
            switch (c.at[i]) {
            case Kind::kNone:
                sockets.emplace_back();
                break;
            case Kind::kDatagram:
                sockets.push_back(bindUnix(paths.back(), SOCK_DGRAM));
                break;
            case Kind::kStream:
                sockets.push_back(bindUnix(paths.back(), SOCK_STREAM));
                break;
            case Kind::kRegularFile:
                std::ofstream(paths.back()) << "not a socket";
                sockets.emplace_back();
                break;
            }
        }
        SyslogWriter writer(paths);
        ASSERT_TRUE(writer.Connect());
        writer.Send("hello\n");
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            SCOPED_TRACE("path " + std::to_string(i));
            const bool wanted = static_cast<int>(i) == c.want;
            // Only the wanted path waits the full time-out; the others are polled without waiting.
            const int wait_ms = wanted ? kReceiveTimeoutMs : 0;
            std::optional<std::string> got;
            if (c.at[i] == Kind::kDatagram) {
                got = receiveDatagram(sockets[i].get(), wait_ms);
            } else if (c.at[i] == Kind::kStream) {
                // A stream shows the writer's choice as a pending connection; one read is enough,
                // as only arrival and framing are checked.
                if (Fd conn = acceptOne(sockets[i].get(), wait_ms); conn.get() >= 0) {
                    got = readStream(conn.get(), 1);
                }
            }
            EXPECT_EQ(got.has_value(), wanted);
            if (got) {
                EXPECT_TRUE(std::regex_match(*got, framed("hello"))) << *got;
            }
        }
    }
}

TEST_F(SyslogWriterTest, NoSocketAnywhere) {
    std::ofstream(path("file")) << "x";
    // A missing path, a regular file, and a 200-character name that together with the folder path
    // cannot fit in sun_path: nothing can be connected.
    SyslogWriter writer({path("missing"), path("file"), path(std::string(200, 'x'))});
    const auto connected = writer.Connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "Unix syslog delivery error");
}

TEST_F(SyslogWriterTest, OneDatagramPerMessage) {
    const Fd server = bindUnix(path("log"), SOCK_DGRAM);
    SyslogWriter writer({path("log")});
    ASSERT_TRUE(writer.Connect());
    writer.Send("2024/01/02 03:04:05 first\n");
    writer.Send("2024/01/02 03:04:05 second");
    writer.Send("2024/01/02 03:04:05 three\nlines\n");
    // Three Sends give three datagrams in send order; the inner line feed stays inside the third,
    // and framed adds the one final line feed to each expectation.
    for (const std::string want : {"2024/01/02 03:04:05 first", "2024/01/02 03:04:05 second",
                                   "2024/01/02 03:04:05 three\nlines"}) {
        const auto got = receiveDatagram(server.get());
        ASSERT_TRUE(got) << want;
        EXPECT_TRUE(std::regex_match(*got, framed(want))) << *got;
    }
    EXPECT_FALSE(receiveDatagram(server.get(), 0));
}

TEST_F(SyslogWriterTest, DatagramReconnectsOnceWhenTheDaemonRestarts) {
    Fd server = bindUnix(path("log"), SOCK_DGRAM);
    SyslogWriter writer({path("log")});
    ASSERT_TRUE(writer.Connect());

    // A restarted daemon binds a new socket at the same path; the old connection is dead.
    server = bindUnix(path("log"), SOCK_DGRAM);
    writer.Send("after restart");
    const auto got = receiveDatagram(server.get());
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::regex_match(*got, framed("after restart"))) << *got;

    // With no daemon at all the line is lost, and the next one still finds a new daemon.
    server.reset();
    std::filesystem::remove(path("log"));
    writer.Send("lost");
    server = bindUnix(path("log"), SOCK_DGRAM);
    writer.Send("found again");
    const auto again = receiveDatagram(server.get());
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::regex_match(*again, framed("found again"))) << *again;
    // Only one datagram arrives: the lost line is not held back and replayed.
    EXPECT_FALSE(receiveDatagram(server.get(), 0));
}

TEST_F(SyslogWriterTest, ReconnectSearchesAllPathsAgain) {
    Fd first = bindUnix(path("a"), SOCK_DGRAM);
    SyslogWriter writer({path("a"), path("b")});
    ASSERT_TRUE(writer.Connect());
    // At Connect only "a" existed; after it vanishes and "b" appears, reconnecting must walk the
    // whole list again, not retry only the path it had.
    first.reset();
    std::filesystem::remove(path("a"));
    const Fd second = bindUnix(path("b"), SOCK_DGRAM);
    writer.Send("moved");
    const auto got = receiveDatagram(second.get());
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::regex_match(*got, framed("moved"))) << *got;
}

TEST_F(SyslogWriterTest, OversizedDatagramIsDroppedWholeNotTruncated) {
    const Fd server = bindUnix(path("log"), SOCK_DGRAM);
    SyslogWriter writer({path("log")});
    ASSERT_TRUE(writer.Connect());
    // Far above the default socket buffer, so the kernel refuses it as one datagram.
    writer.Send(std::string(4 << 20, 'x'));
    writer.Send("small");
    // The first and only datagram is the small one, so no part of the 4 MiB message reached the
    // socket.
    const auto got = receiveDatagram(server.get());
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::regex_match(*got, framed("small"))) << got->substr(0, 80);
    EXPECT_FALSE(receiveDatagram(server.get(), 0));
}

TEST_F(SyslogWriterTest, StreamCarriesWholeMessagesAndReconnects) {
    const Fd listener = bindUnix(path("log"), SOCK_STREAM);
    SyslogWriter writer({path("log")});
    ASSERT_TRUE(writer.Connect());
    Fd conn = acceptOne(listener.get());
    ASSERT_GE(conn.get(), 0);

    // Larger than the socket buffer: the writer must continue partial writes, not restart
    // or cut the message.
    const std::string big(1 << 20, 'b');
    // A frame's size does not depend on the time as long as the time text keeps its 15-character
    // width, so this fixed time gives the sizes of the frames really sent.
    const auto frame_size = [](const std::string& line) {
        return FrameSyslogMessage(line, "Jan  1 00:00:00", ::getpid()).size();
    };
    const std::size_t total = frame_size("one") + frame_size(big) + frame_size("two\n");
    std::string received;
    // The reader drains the connection on another thread, so the 1 MiB frame never waits on a full
    // buffer that nobody empties; received is read only after join.
    std::thread reader([&] { received = readStream(conn.get(), total); });
    writer.Send("one");
    writer.Send(big);
    writer.Send("two\n");
    reader.join();
    ASSERT_EQ(received.size(), total);
    // The header and "one" hold no line feed of their own and big is all 'b', so the first two
    // '\n' end the first two frames.
    const std::size_t first_end = received.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(received.substr(0, first_end), framed("one")));
    const std::size_t big_end = received.find('\n', first_end) + 1;
    EXPECT_EQ(big_end - first_end, frame_size(big));
    // big_end - 1 is the second frame's line feed; the big.size() bytes before it must be the
    // message, unchanged.
    EXPECT_EQ(received.substr(big_end - 1 - big.size(), big.size()), big);
    EXPECT_TRUE(std::regex_match(received.substr(big_end), framed("two")));

    // The daemon drops the connection: the next message goes out on a new one.
    conn.reset();
    writer.Send("three");
    const Fd again = acceptOne(listener.get());
    ASSERT_GE(again.get(), 0);
    EXPECT_TRUE(std::regex_match(readStream(again.get(), frame_size("three")), framed("three")));
}

} // namespace
} // namespace vorlan::ssh
