// vorlan-tail: follows the authentication log and posts every sshd line to the client-logging
// endpoint, saving its position in the waldo file so that a restart resumes there.
#include <csignal>
#include <string>
#include <string_view>

#include "base/flags.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/textfmt.hpp"
#include "vorlan-tail/config.hpp"
#include "vorlan-tail/event_loop.hpp"
#include "vorlan-tail/follower.hpp"
#include "vorlan-tail/post.hpp"
#include "vorlan-tail/shipper.hpp"
#include "vorlan-tail/signals.hpp"
#include "vorlan-tail/waldo.hpp"

#ifndef VORLAN_VERSION
#define VORLAN_VERSION "unknown"
#endif

namespace {

// Every fatal failure: one log line, then exit status 1. Returning it from main (rather than
// exiting where it happens) lets the follower's and the signal task's threads end cleanly.
int fatal(std::string_view message) {
    vorlan::base::LogLine(message);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace vorlan;
    using namespace vorlan::tail;

    bool debug = false;
    base::FlagSet flags;
    flags.AddBool("debug", "Debug option", &debug);
    if (const auto status = flags.ParseMain(argc, argv)) {
        return *status;
    }
    // A peer that closes its connection while we write must fail that post, not end the
    // daemon.
    std::signal(SIGPIPE, SIG_IGN);
    base::HttpClient client(std::string("vorlan-tail/") + VORLAN_VERSION);

    base::CancelToken shutdown;
    if (auto blocked = SignalWatcher::BlockShutdownSignals(); !blocked) {
        return fatal(base::Sprintf("Can't subscribe to signals (%s)\n", blocked.error().message));
    }
    auto watcher = SignalWatcher::Start(debug, shutdown);
    if (!watcher) {
        return fatal(base::Sprintf("Can't subscribe to signals (%s)\n", watcher.error().message));
    }

    const auto config = LoadConfig(kConfigPath);
    if (!config) {
        return fatal(config.error().message);
    }
    const std::string credential = ApiCredential(*config);
    const auto hostname = LocalHostname();
    if (!hostname) {
        return fatal(hostname.error().message);
    }
    const auto start_offset = ReadWaldo(config->Tail.Waldo_File, config->Tail.Tail_File, debug);
    if (!start_offset) {
        return fatal(start_offset.error().message);
    }
    if (debug) {
        base::Logf("| Position: %v\n", *start_offset);
    }

    FollowerOptions options;
    options.start_offset = *start_offset;
    auto follower = Follower::Start(config->Tail.Tail_File, std::move(options));
    if (!follower) {
        return fatal(base::Sprintf("Can't tall file %s. (%s)\n", config->Tail.Tail_File,
                                   follower.error().message));
    }

    Shipper shipper(ShipperSettings{config->Tail.Waldo_File, credential, *hostname, debug},
                    PostSetup{&client, config->Tail.Client_Logging_URL, SleepFully}, shutdown);
    if (auto ran = RunEventLoop(shipper, **follower, shutdown); !ran) {
        return fatal(ran.error().message);
    }
    shutdown.Cancel();
    return 0;
}
