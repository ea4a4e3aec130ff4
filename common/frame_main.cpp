/*
 * Builds the two programs' start-up settings and runs the start-up sequence they share. Run reads
 * the -config flag, falls back to the settings' default path, loads the configuration and drops
 * privileges. It then parses the trusted-proxy list and builds the middleware chain in a fixed
 * order: optional access logger, recovery, request logger, authentication. Last, it lets the
 * caller register routes, then listens and serves. Each fatal step logs one line and returns 1,
 * while the flag parser's own status is passed through unchanged.
 */
#include "common/frame_main.hpp"

#include <thread>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/textfmt.hpp"
#include "common/access_log.hpp"
#include "common/debug_log.hpp"
#include "common/engine.hpp"
#include "common/forwarded.hpp"
#include "common/middleware.hpp"

namespace vorlan::frame {

FrameSettings ProxyFrameSettings() {
    FrameSettings settings;
    settings.default_config_path = "/opt/vorlan/etc/vorlan-proxy.yaml";
    settings.using_config_format = "Using configuration file - %s\n";
    settings.config.cache_dir = true;
    settings.drop.keep_when_already_service_user = true;
    settings.tls_bind_failure_format = "Cannot bind to %s or cannot open %s or %s.\n";
    settings.access_log = false;
    settings.request_log = RequestLogForm::kAfterChain;
    settings.credential_rule = CredentialRule::kAnyColons;
    settings.auth_failure_status = 401;
    return settings;
}

FrameSettings ClientLoggingFrameSettings() {
    FrameSettings settings;
    settings.default_config_path = "/opt/vorlan/etc/vorlan-client-logging-proxy.yaml";
    settings.using_config_format = "* Using configuration file - %s\n";
    settings.config.cache_dir = false;
    settings.drop.keep_when_already_service_user = false;
    settings.tls_bind_failure_format = "Cannot bind it %s or cannot open %s or %s.\n";
    settings.access_log = true;
    settings.request_log = RequestLogForm::kOnArrival;
    settings.credential_rule = CredentialRule::kExactlyOneColon;
    // A rejected credential is a failure the caller must be able to see by its status.
    settings.auth_failure_status = 401;
    return settings;
}

int Run(const FrameSettings& settings, int argc, const char* const* argv,
        const RegisterRoutes& register_routes) {
    std::string config_path;
    base::FlagSet flags;
    flags.AddString("config", "Configuration file to use", &config_path);
    // A set status means the command line itself ended the run (help or a bad flag), so it becomes
    // the exit status as is.
    if (const auto status = flags.ParseMain(argc, argv)) {
        return *status;
    }
    // An empty value counts as absent, so "-config=" also falls back to the default path.
    if (config_path.empty()) {
        config_path = settings.default_config_path;
    }
    base::Logf(settings.using_config_format, config_path);

    // The rules carry the per-program differences, such as whether cache_dir is required.
    const auto config = ReadConfig(config_path, settings.config);
    if (!config) {
        base::LogLine(config.error().message);
        return 1;
    }
    // This happens before the engine is built and before the listener opens, so binding and
    // reading the certificate and key happen after the drop.
    if (const auto dropped = DropPrivilegesFromPasswd(config->Core.Runas, settings.drop);
        !dropped) {
        base::LogLine(dropped.error().message);
        return 1;
    }

    const ProxySection& proxy = config->Proxy;
    base::Logf("Setting %s to %q mode.", kFrameworkName, proxy.HTTP_Mode);
    // Only the exact text "debug" turns on debug behaviour. Any other mode is logged, but it
    // behaves as non-debug here.
    const bool debug = proxy.HTTP_Mode == "debug";
    // ReadConfig has checked every entry already.
    auto trusted = TrustedProxies::Parse(proxy.Trusted_Proxies);
    if (!trusted) {
        base::LogLine(trusted.error().message);
        return 1;
    }

    Engine engine(EngineOptions{debug, *trusted, {}});
    // Added first, it wraps every later middleware, so the status it records is the one the whole
    // chain left, including a 500 from recovery.
    if (settings.access_log) {
        engine.Use(AccessLogger(AccessLogOptions{StdoutWantsColours(), {}}));
    }
    // Placed before the request logger and authentication, so an exception from them or from any
    // route is caught here.
    engine.Use(Recovery(RecoveryOptions{debug, {}}));
    engine.Use(HTTP_Logger(settings.request_log));
    // Authentication comes after the request logger, so rejected requests still get a request-log
    // line.
    engine.Use(Authenticate_API(settings.credential_rule, settings.auth_failure_status));
    // Routes are registered last, so each one runs behind all the middlewares above.
    if (const auto registered = register_routes(engine, *config); !registered) {
        base::LogLine(registered.error().message);
        return 1;
    }

    // With TLS the fatal line names the certificate and key too, since opening either of them can
    // fail as well as the bind.
    const std::string failure =
        proxy.HTTP_TLS ? base::Sprintf(settings.tls_bind_failure_format, proxy.HTTP_Listen,
                                       proxy.HTTP_Cert, proxy.HTTP_Key)
                       : base::Sprintf("Cannot bind to %s", proxy.HTTP_Listen);
    base::Logf(proxy.HTTP_TLS ? "Listening for TLS traffic on %s."
                              : "Listening for unencrypted traffic on %s.",
               proxy.HTTP_Listen);
    engine.DebugPrint(DebugTrustLine(engine.Trusted()));
    engine.DebugPrint(DebugListenLine(proxy.HTTP_TLS, proxy.HTTP_Listen));

    // hardware_concurrency may report 0, so the max keeps at least one thread.
    const unsigned threads = settings.threads != 0
                                 ? settings.threads
                                 : std::max(1U, std::thread::hardware_concurrency());
    const ListenOptions listen{proxy.HTTP_Listen, proxy.HTTP_TLS,  proxy.HTTP_Cert,
                               proxy.HTTP_Key,    settings.limits, threads};
    auto server = Server::Listen(engine, listen);
    if (!server) {
        // In debug mode the underlying error goes to standard error before the generic fatal line.
        if (debug) {
            base::WriteToStderr(DebugErrorLine(server.error().message));
        }
        base::LogLine(failure);
        return 1;
    }
    (*server)->Serve();
    // Reached only once Serve returns.
    return 0;
}

} // namespace vorlan::frame
