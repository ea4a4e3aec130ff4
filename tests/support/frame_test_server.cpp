// A proxy on the shared frame with test-only routes, for the integration tests: a handler that
// throws, one that shows the stored credential, and one that echoes the body. The environment
// variable VORLAN_FRAME_TEST_FORM=client-logging selects the client-logging proxy's settings;
// VORLAN_FRAME_TEST_HEAD_TIMEOUT and VORLAN_FRAME_TEST_IDLE_TIMEOUT (seconds) shorten limits.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/engine.hpp"
#include "common/frame_main.hpp"

namespace {

using vorlan::frame::Context;

boost::asio::awaitable<void> panic(Context&) {
    throw std::runtime_error("test panic from the handler");
    co_return;
}

boost::asio::awaitable<void> credential(Context& ctx) {
    ctx.AnswerBytes(200, "text/plain",
                    std::string(ctx.Get("company_uuid")) + "|" + std::string(ctx.Get("api_key")));
    co_return;
}

boost::asio::awaitable<void> echo(Context& ctx) {
    const auto body = ctx.Body();
    if (!body) {
        ctx.AnswerError(200, body.error().message);
        co_return;
    }
    ctx.AnswerBytes(200, "application/octet-stream", std::string(*body));
}

} // namespace

int main(int argc, char** argv) {
    using namespace vorlan;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    const char* form = std::getenv("VORLAN_FRAME_TEST_FORM");
    const bool client_logging = form != nullptr && std::string_view(form) == "client-logging";
    frame::FrameSettings settings =
        client_logging ? frame::ClientLoggingFrameSettings() : frame::ProxyFrameSettings();
    // Shorter time limits, so that tests of slow and idle clients take seconds, not minutes.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (const char* head = std::getenv("VORLAN_FRAME_TEST_HEAD_TIMEOUT")) {
        settings.limits.head_timeout = std::chrono::seconds(std::atoi(head));
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (const char* idle = std::getenv("VORLAN_FRAME_TEST_IDLE_TIMEOUT")) {
        settings.limits.idle_timeout = std::chrono::seconds(std::atoi(idle));
    }
    return frame::Run(
        settings, argc, argv,
        [](frame::Engine& engine, const frame::Configuration&) -> base::Result<void> {
            if (auto added = engine.Handle("GET", "/panic", panic, "panic"); !added) {
                return added;
            }
            if (auto added = engine.Handle("GET", "/credential/:name", credential, "credential");
                !added) {
                return added;
            }
            return engine.Handle("POST", "/echo", echo, "echo");
        });
}
