// vorlan-proxy: the caching relay in front of the Vorlan API. The shared frame does the start-up
// and the request pipeline; this program adds its routes.
#include "common/engine.hpp"
#include "common/frame_main.hpp"

int main(int argc, char** argv) {
    using namespace vorlan;
    return frame::Run(
        frame::ProxyFrameSettings(), argc, argv,
        [](frame::Engine&, const frame::Configuration&) -> base::Result<void> { return {}; });
}
