// vorlan-proxy: the caching relay in front of the Vorlan API. The shared frame does the start-up
// and the request pipeline; this program adds its routes and their one handler.
#include <memory>
#include <string>

#include "base/http_client.hpp"
#include "common/engine.hpp"
#include "common/frame_main.hpp"
#include "common/upstream.hpp"
#include "vorlan-proxy/process_request.hpp"

int main(int argc, char** argv) {
    using namespace vorlan;
    proxy::RelaySettings settings;
    // Made only once the privileges are dropped: no thread of it may ever run as root.
    std::unique_ptr<frame::UpstreamClient> upstream;
    return frame::Run(
        frame::ProxyFrameSettings(), argc, argv,
        [&](frame::Engine& engine, const frame::Configuration& config) -> base::Result<void> {
            settings = proxy::RelaySettingsFrom(config);
            upstream =
                std::make_unique<frame::UpstreamClient>(base::HttpClientSettings::FromEnvironment(
                    std::string("vorlan-proxy/") + VORLAN_VERSION));
            engine.OnEachLoop([&client = *upstream](auto& loop) { client.AttachLoop(loop); },
                              [&client = *upstream](auto& loop) { client.DetachLoop(loop); });
            for (const proxy::Route& route : proxy::kRoutes) {
                auto added = engine.Handle(
                    route.method, route.pattern,
                    [&settings, &client = *upstream](frame::Context& ctx) {
                        return proxy::Process_Vorlan(ctx, settings, client);
                    },
                    "proxy::Process_Vorlan");
                if (!added) {
                    return added;
                }
            }
            return {};
        });
}
