/*
 * Builds each route's handler chain when the route is registered and picks one per request. Handle
 * copies the middlewares registered so far, appends the final handler and stores the chain under
 * the router's index; Dispatch asks Decide for a route, a redirect or nothing. Loop hooks are kept
 * in pairs, attached in registration order and detached in reverse.
 */
#include "common/engine.hpp"

#include "common/access_log.hpp"
#include "common/debug_log.hpp"

namespace vorlan::frame {

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so a default writer is filled in before the
    // constructor's own DebugPrint.
    if (!options_.debug_output) {
        options_.debug_output = WriteToStdout;
    }
    DebugPrint(DebugModeWarning());
}

void Engine::Use(Handler middleware) {
    middlewares_.push_back(std::move(middleware));
}

base::Result<void> Engine::Handle(std::string_view method, std::string_view pattern,
                                  Handler final_handler, std::string_view handler_name) {
    const auto index = router_.Add(method, pattern);
    if (!index) {
        return tl::unexpected(index.error());
    }
    // A copy: middlewares added by later Use calls do not join this chain. Use(A); Handle(r1);
    // Use(B); Handle(r2) gives r1 [A, h1] and r2 [A, B, h2]. Dispatch indexes chains_ by the
    // router's index, so each successful Add needs exactly one push here.
    std::vector<Handler> chain = middlewares_;
    chain.push_back(std::move(final_handler));
    DebugPrint(DebugRouteLine(method, pattern, handler_name, chain.size()));
    chains_.push_back(std::move(chain));
    return {};
}

void Engine::DebugPrint(std::string_view line) const {
    if (options_.debug) {
        options_.debug_output(line);
    }
}

boost::asio::awaitable<void> Engine::Dispatch(Context& ctx) const {
    Decision decision = Decide(router_, ctx.Method(), ctx.Path());
    switch (decision.kind) {
    case Decision::Kind::kRoute:
        co_await ctx.Run(chains_[decision.route]);
        break;
    case Decision::Kind::kRedirect: {
        RedirectAnswer redirect =
            MakeRedirect(ctx.Method(), decision.redirect_path, ctx.Header("X-Forwarded-Prefix"),
                         ctx.HasQuery(), ctx.RawQuery());
        ctx.SetHeader("Location", std::move(redirect.location));
        ctx.AnswerBytes(redirect.status, redirect.content_type, std::move(redirect.body));
        break;
    }
    case Decision::Kind::kNoRoute:
        // Preset so that middlewares can see it; the fallback body is written only when they
        // neither answered nor changed the status.
        ctx.SetStatus(404);
        co_await ctx.Run(middlewares_);
        if (!ctx.Answered() && ctx.Status() == 404) {
            ctx.AnswerBytes(404, "text/plain", std::string(kNotFoundBody));
        }
        break;
    }
}

void Engine::OnEachLoop(LoopHook attach, LoopHook detach) {
    loop_hooks_.emplace_back(std::move(attach), std::move(detach));
}

void Engine::AttachLoop(boost::asio::io_context& loop) const {
    for (const auto& hooks : loop_hooks_) {
        hooks.first(loop);
    }
}

void Engine::DetachLoop(boost::asio::io_context& loop) const {
    // The reverse order, as for destructors.
    for (auto it = loop_hooks_.rbegin(); it != loop_hooks_.rend(); ++it) {
        it->second(loop);
    }
}

} // namespace vorlan::frame
