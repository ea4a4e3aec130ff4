// vorlan-client-logging-proxy: relays the log posts of vorlan-tail to the Vorlan API. The
// shared frame does the start-up and the request pipeline with the client-logging settings;
// this program adds its one route.
#include "common/frame_main.hpp"
#include "vorlan-client-logging-proxy/process_client_log.hpp"

int main(int argc, char** argv) {
    using namespace vorlan;
    return frame::Run(frame::ClientLoggingFrameSettings(), argc, argv,
                      logproxy::RegisterClientLogRoute);
}
