// vorlan-ssh: sshd's AuthorizedKeysCommand. Standard output carries the keys and nothing else;
// every other report goes to the system log.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/flags.hpp"
#include "base/http_client.hpp"
#include "base/passwd.hpp"
#include "vorlan-ssh/account.hpp"
#include "vorlan-ssh/config.hpp"
#include "vorlan-ssh/log.hpp"
#include "vorlan-ssh/query_api.hpp"

#ifndef VORLAN_VERSION
#define VORLAN_VERSION "unknown"
#endif

namespace {

// Strips the six ASCII white-space characters from both ends; for example, " abc\n" gives "abc",
// and text made only of spaces gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void writeKey(std::string_view key) {
    // sshd may stop reading early; the result of the write is deliberately not checked.
    std::fwrite(key.data(), 1, key.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char** argv) {
    using namespace vorlan;
    // sshd may close the pipe before reading everything; that must not kill the lookup.
    std::signal(SIGPIPE, SIG_IGN);

    std::string user;
    std::string remote;
    std::string config_path;
    bool version = false;
    base::FlagSet flags;
    flags.AddString("user", "System username to query.", &user);
    flags.AddString("remote", "Remote data.", &remote);
    flags.AddString("config", "Configuration file.", &config_path);
    flags.AddBool("version", "Print version and exit.", &version);
    // A value here means flag parsing has already settled the exit status, and main returns it
    // unchanged.
    if (const auto status = flags.ParseMain(argc, argv)) {
        return *status;
    }

    // The version is printed before the log is opened, so this path needs no syslog and writes
    // only to standard output.
    if (version) {
        std::printf("vorlan-ssh %s\n", std::string(trimmed(VORLAN_VERSION)).c_str());
        return 0;
    }

    // The log is opened before the username check so that its message reaches syslog and not
    // standard output.
    ssh::initLog();
    if (config_path.empty()) {
        config_path = ssh::kDefaultConfigPath;
    }
    if (user.empty()) {
        ssh::Log("No username specified!");
        return 1;
    }
    // LoadConfig ends the process with status 1 on any configuration error, so past this line the
    // required fields are non-empty.
    const ssh::Configuration config = ssh::LoadConfig(config_path);

    const auto account =
        ssh::RunningAccountName(std::string(base::kPasswdPath), ::getuid(), ssh::ProcessEnv);
    if (!account) {
        ssh::Log("Unable to determine username executing vorlan-ssh");
        return 1;
    }
    // The command must run as the configured run_as account; any other account ends with status 1
    // and no keys printed.
    if (*account != config.System.RunAs) {
        ssh::Log("User " + *account + " does not match expected user " + config.System.RunAs);
        return 1;
    }

    base::HttpClient client(std::string("vorlan-ssh/") + std::string(trimmed(VORLAN_VERSION)));
    ssh::QueryAPI(config, user, remote, client, {writeKey, ssh::Log});
    // Key lines are buffered on standard output, and the flush pushes them to sshd before main
    // returns.
    std::fflush(stdout);
    return 0;
}
