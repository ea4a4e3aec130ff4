// The system-log side of vorlan-ssh: everything but the keys goes to syslog under the
// authentication facility, so standard output stays reserved for sshd.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorlan::ssh {

// Facility 4 (auth) * 8 + severity 6 (info); fatal lines use it too.
inline constexpr int kSyslogPriority = 38;
inline constexpr std::string_view kSyslogTag = "vorlan-ssh";

// Where a local syslog daemon listens, in the order they are tried.
std::vector<std::string> DefaultSyslogPaths();

// Frames one log line as a syslog message: "<38>Mmm dd hh:mm:ss vorlan-ssh[pid]: line",
// with a line feed added only when the line has none.
std::string FrameSyslogMessage(std::string_view line, std::string_view time_text, int pid);

// One connection to the local syslog socket. Send is thread-safe.
class SyslogWriter {
public:
    explicit SyslogWriter(std::vector<std::string> paths = DefaultSyslogPaths());
    ~SyslogWriter();
    SyslogWriter(const SyslogWriter&) = delete;
    SyslogWriter& operator=(const SyslogWriter&) = delete;

    // Tries a datagram socket on every path, then a stream socket on every path; the first
    // connection that succeeds is kept. Fails with "Unix syslog delivery error".
    base::Result<void> Connect();

    // Sends one whole message; on failure reconnects once and sends again. A message is never
    // split or truncated: one that the socket refuses twice is dropped.
    void Send(std::string_view line);

private:
    base::Result<void> connectLocked();
    bool sendLocked(std::string_view message) const;

    std::mutex mutex_;
    std::vector<std::string> paths_;
    int fd_ = -1;
    bool stream_ = false;
};

// Opens the system log and routes the process logger to it. On failure it logs
// "Unable to open syslog: Unix syslog delivery error" to standard error and ends the process
// with status 1.
void initLog();

// Writes one message through the process logger (prefix added, line feed appended).
void Log(std::string_view message);

} // namespace vorlan::ssh
