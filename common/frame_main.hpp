// The start-up that both proxies share: command line, configuration, privilege drop, the
// framework mode, the middleware chain, the program's routes, and listening. What differs
// between the two programs is a FrameSettings value, not code.
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "common/auth.hpp"
#include "common/config.hpp"
#include "common/droppriv.hpp"
#include "common/http_logger.hpp"
#include "common/server.hpp"

namespace vorlan::frame {

class Engine;

struct FrameSettings {
    std::string default_config_path;
    // Logged with the configuration path before anything is read.
    std::string using_config_format;
    ConfigRules config;
    DropRules drop;
    // The fatal line when the TLS listener cannot start, with listen address, cert and key.
    std::string tls_bind_failure_format;
    // The framework's access logger on standard output, in front of the recovery middleware.
    bool access_log = false;
    RequestLogForm request_log = RequestLogForm::kAfterChain;
    CredentialRule credential_rule = CredentialRule::kAnyColons;
    int auth_failure_status = 401;
    ServerLimits limits;
    unsigned threads = 0; // 0: one per core
};

// vorlan-proxy: cache_dir required, ids kept when already the service user, request-log line
// after the chain, any number of colons in API_KEY.
FrameSettings ProxyFrameSettings();

// vorlan-client-logging-proxy: no cache_dir, ids always set, access log on standard output,
// request-log line on arrival, exactly one colon in API_KEY, "bind it" in the TLS failure.
FrameSettings ClientLoggingFrameSettings();

// Registers the program's routes on the engine, whose middlewares are already in place. The
// configuration lives until the process ends.
using RegisterRoutes = std::function<base::Result<void>(Engine&, const Configuration&)>;

// The whole life of a proxy: parses -config, logs the configuration line, loads the
// configuration, drops privileges, logs the framework mode, builds the chain, lets
// `register_routes` add the routes, logs the listening line and serves. Gives the exit status:
// 0 and 2 for the command line (help, error), 1 after a fatal line (configuration, privilege
// drop, route registration, listening). Never calls exit itself. Call it from main, alone.
int Run(const FrameSettings& settings, int argc, const char* const* argv,
        const RegisterRoutes& register_routes);

} // namespace vorlan::frame
