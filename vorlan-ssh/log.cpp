/*
 * Delivers process log lines to the local syslog daemon over a Unix socket. initLog builds one
 * SyslogWriter, connects it once at start-up and installs it as the process logger's sink. Each
 * line then goes through Send, which frames it and sends it on the kept descriptor, reconnecting
 * once on failure. The writer's mutex guards the descriptor and the socket kind, which Connect and
 * Send both use.
 */
#include "vorlan-ssh/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/textfmt.hpp"

namespace vorlan::ssh {
namespace {

constexpr std::string_view kDeliveryError = "Unix syslog delivery error";
constexpr time_t kSendTimeoutSeconds = 1;

int connectUnix(const std::string& path, int type) {
    sockaddr_un addr{};
    // sun_path needs room for the terminating zero, which the zeroed address supplies, so a path
    // that fills the whole field is refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    // A syslog daemon that stops reading must not hold up the login: a send waits at most this
    // long, then the message counts as refused.
    const timeval send_timeout{.tv_sec = kSendTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    return fd;
}

} // namespace

std::vector<std::string> DefaultSyslogPaths() {
    return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

std::string FrameSyslogMessage(std::string_view line, std::string_view time_text, int pid) {
    std::string out = "<" + std::to_string(kSyslogPriority) + ">";
    out.append(time_text);
    out += ' ';
    out.append(kSyslogTag);
    out += '[' + std::to_string(pid) + "]: ";
    out.append(line);
    if (line.empty() || line.back() != '\n') {
        out += '\n';
    }
    return out;
}

SyslogWriter::SyslogWriter(std::vector<std::string> paths) : paths_(std::move(paths)) {}

SyslogWriter::~SyslogWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::Result<void> SyslogWriter::Connect() {
    const std::lock_guard lock(mutex_);
    return connectLocked();
}

base::Result<void> SyslogWriter::connectLocked() {
    // Any earlier descriptor is closed first, so a failed reconnect leaves fd_ at -1 and later
    // sends return false without touching a socket.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Datagram is tried on every path before stream, so a stream connection is used only when no
    // path accepts a datagram socket.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (const auto& path : paths_) {
            const int fd = connectUnix(path, type);
            if (fd >= 0) {
                fd_ = fd;
                stream_ = type == SOCK_STREAM;
                return {};
            }
        }
    }
    return base::Fail(std::string(kDeliveryError));
}

bool SyslogWriter::sendLocked(std::string_view message) const {
    if (fd_ < 0) {
        return false;
    }
    if (!stream_) {
        ssize_t n;
        do {
            n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // A datagram goes out whole or not at all, so anything short of the full size counts as
        // refused; only EINTR is retried.
        return n == static_cast<ssize_t>(message.size());
    }
    // On a stream the reader splits at line feeds, so partial writes are continued, not
    // restarted: the bytes already sent are part of this same message.
    while (!message.empty()) {
        const ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes sent is treated like an error, so the loop cannot spin without progress.
        if (n <= 0) {
            return false;
        }
        message.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void SyslogWriter::Send(std::string_view line) {
    // The time stamp is taken when Send is called, before waiting on the lock.
    const std::string message = FrameSyslogMessage(
        line, base::FormatSyslogTime(std::chrono::system_clock::now()), ::getpid());
    const std::lock_guard lock(mutex_);
    if (sendLocked(message)) {
        return;
    }
    // If the reconnect fails, or the second send fails, the message is dropped without any report.
    if (connectLocked()) {
        sendLocked(message);
    }
}

void initLog() {
    // Lives until the process ends: every later log line goes through it.
    static SyslogWriter* writer = nullptr;
    auto candidate = std::make_unique<SyslogWriter>();
    if (auto connected = candidate->Connect(); !connected) {
        base::LogLine("Unable to open syslog: " + connected.error().message);
        std::exit(1); // NOLINT(concurrency-mt-unsafe): single-threaded start-up
    }
    // The pointer is set only after Connect succeeded, so the installed sink always starts with a
    // connected writer.
    writer = candidate.release();
    base::SetLogSink([](std::string_view whole_line) { writer->Send(whole_line); });
}

void Log(std::string_view message) {
    base::LogLine(message);
}

} // namespace vorlan::ssh
