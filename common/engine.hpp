// The framework layer between the server and the program: middlewares, routes, and the
// dispatch of each request (route, trailing-slash redirect, or unknown path).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "common/context.hpp"
#include "common/forwarded.hpp"
#include "common/router.hpp"

namespace vorlan::frame {

inline constexpr std::string_view kNotFoundBody = "404 page not found";

struct EngineOptions {
    bool debug = false; // print the framework's diagnostics
    TrustedProxies trusted;
    // Where diagnostics go; standard output when empty.
    std::function<void(std::string_view)> debug_output;
};

// Built on the main thread before serving (Use, Handle), then only read: Dispatch may run on
// any number of threads at once.
class Engine {
public:
    // In debug mode prints the debug-mode warning.
    explicit Engine(EngineOptions options);

    // Appends a middleware; it runs for the routes added after it and for unknown paths.
    void Use(Handler middleware);

    // Adds a route whose chain is the middlewares added so far and `final_handler`. In debug
    // mode prints the route line naming `handler_name`. Fails as Router::Add does.
    base::Result<void> Handle(std::string_view method, std::string_view pattern,
                              Handler final_handler, std::string_view handler_name);

    // Runs the request in `ctx` and leaves the answer in it: the route's chain (an empty answer
    // with the current status when nothing answered); a trailing-slash redirect (no middleware
    // runs); or the middlewares alone with status 404 preset, then "404 page not found" as
    // text/plain unless they answered or changed the status. Exceptions that no middleware
    // catches leave through the returned awaitable.
    boost::asio::awaitable<void> Dispatch(Context& ctx) const;

    // Per-loop resources (the upstream client's lanes): `attach` runs on each event loop's own
    // thread before the loop serves, `detach` on the same thread after it has stopped, while
    // its io_context still exists. Register before serving.
    using LoopHook = std::function<void(boost::asio::io_context&)>;
    void OnEachLoop(LoopHook attach, LoopHook detach);
    void AttachLoop(boost::asio::io_context& loop) const;
    void DetachLoop(boost::asio::io_context& loop) const;

    const TrustedProxies& Trusted() const { return options_.trusted; }
    bool Debug() const { return options_.debug; }
    // Writes a diagnostic line when in debug mode.
    void DebugPrint(std::string_view line) const;

private:
    EngineOptions options_;
    std::vector<Handler> middlewares_;
    Router router_;
    std::vector<std::vector<Handler>> chains_; // by route index
    std::vector<std::pair<LoopHook, LoopHook>> loop_hooks_;
};

} // namespace vorlan::frame
