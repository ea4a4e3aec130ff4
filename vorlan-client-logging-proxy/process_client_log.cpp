/*
 * Relays one client log post upstream and hands the answer back. Each request's body is read and
 * made into a POST to the configured address plus the request's own path, carrying a
 * "company_uuid:api_key" header. The request goes through the shared upstream client, and the
 * outcome becomes a RelayAnswer that deliver writes back. RegisterClientLogRoute builds the target
 * and the client once; every request shares that client, which the engine's per-loop hooks attach
 * to and detach from its loops. Each failure logs a line tagged with its step and aborts the
 * chain.
 */
#include "vorlan-client-logging-proxy/process_client_log.hpp"

#include <utility>

#include "base/log.hpp"
#include "common/auth.hpp"
#include "common/engine.hpp"

namespace vorlan::logproxy {
namespace {

constexpr int kBadRequest = 400;
constexpr int kInternalError = 500;
constexpr int kBadGateway = 502;

constexpr std::string_view kClientBodyLog = "Can't process JSON data from client.\n";
constexpr std::string_view kClientBodyMessage = "Error processing POST JSON data";
constexpr std::string_view kBuildMessage = "Can't build new proxy request";
constexpr std::string_view kReadMessage = "Read data from proxy request";
constexpr std::string_view kRelayedContentType = "application/json";

// Gives a line such as "Can't read body [ReadBody]\n": the step name in brackets, always ending in
// a newline.
std::string stepLine(std::string_view what, std::string_view step) {
    std::string line(what);
    line += " [";
    line += step;
    line += "]\n";
    return line;
}

RelayAnswer failure(int status, std::string_view message, std::string log_line) {
    RelayAnswer answer;
    answer.status = status;
    answer.error = true;
    answer.body = message;
    answer.log_line = std::move(log_line);
    return answer;
}

// The log line goes out before the answer; an error answer also aborts the chain after answering.
void deliver(frame::Context& ctx, RelayAnswer answer) {
    if (!answer.log_line.empty()) {
        base::LogLine(answer.log_line);
    }
    if (answer.error) {
        ctx.AnswerError(answer.status, answer.body);
        ctx.Abort();
        return;
    }
    ctx.AnswerBytes(answer.status, kRelayedContentType, std::move(answer.body));
}

} // namespace

// Worked: 0 or -3 gives kDefaultConnectionTimeout seconds, 30 gives 30 s, and anything at or above
// the limit in whole seconds gives kMaxHttpTimeout itself. Comparing in seconds first means a huge
// value is never converted to milliseconds.
std::chrono::milliseconds UpstreamTimeout(std::int64_t seconds) {
    if (seconds <= 0) {
        return std::chrono::seconds(frame::kDefaultConnectionTimeout);
    }
    const auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(base::kMaxHttpTimeout);
    if (seconds >= max_seconds.count()) {
        return base::kMaxHttpTimeout;
    }
    return std::chrono::seconds(seconds);
}

base::HttpRequest BuildUpstreamRequest(const RelayTarget& target, std::string_view path,
                                       std::string_view company_uuid, std::string_view api_key,
                                       std::string_view body) {
    base::HttpRequest request;
    request.method = base::HttpMethod::kPost;
    request.url.reserve(target.address.size() + path.size());
    // Plain concatenation: no separator is added or removed between address and path.
    request.url.append(target.address).append(path);
    std::string credential;
    // An empty uuid or key still yields the colon.
    credential.reserve(company_uuid.size() + 1 + api_key.size());
    credential += company_uuid;
    credential += ':';
    credential += api_key;
    request.headers.emplace_back(std::string(frame::kApiKeyHeader), std::move(credential));
    request.body = body;
    request.timeout = target.timeout;
    return request;
}

RelayAnswer AnswerForOutcome(base::HttpOutcome outcome) {
    switch (outcome.kind) {
    // Any status the API sent passes through unchanged, so a non-200 from the API also reaches the
    // shipper as not delivered.
    case base::HttpOutcomeKind::kResponse: {
        RelayAnswer answer;
        answer.status = outcome.response.status_code;
        answer.body = std::move(outcome.response.body);
        return answer;
    }
    case base::HttpOutcomeKind::kCannotBuild:
        // Only an unbuildable request gets 500; the outcomes where upstream gave no usable answer
        // get 502.
        return failure(kInternalError, kBuildMessage, stepLine(kBuildMessage, kBuildStep));
    case base::HttpOutcomeKind::kNoResponse:
        return failure(kBadGateway, kBuildMessage, stepLine(kBuildMessage, kSendStep));
    case base::HttpOutcomeKind::kBodyUnreadable:
        return failure(kBadGateway, kReadMessage, stepLine("Can't read body", kReadStep));
    }
    // An outcome kind added later must still never pass as delivered.
    return failure(kBadGateway, kBuildMessage, stepLine(kBuildMessage, kSendStep));
}

frame::Handler Process_Client_Log(RelayTarget target,
                                  std::shared_ptr<frame::UpstreamClient> client) {
    // Target and client are moved into the closure once; every request it serves uses those same
    // copies.
    return [target = std::move(target),
            client = std::move(client)](frame::Context& ctx) -> boost::asio::awaitable<void> {
        const auto body = ctx.Body();
        // No body means unreadable or over the limit: answered 400 without any upstream call.
        if (!body) {
            base::LogLine(kClientBodyLog);
            ctx.AnswerError(kBadRequest, kClientBodyMessage);
            ctx.Abort();
            co_return;
        }
        base::HttpRequest request =
            BuildUpstreamRequest(target, ctx.Path(), ctx.Get(frame::kCompanyUuidValue),
                                 ctx.Get(frame::kApiKeyValue), *body);
        // Suspends only this request; the loop serves others while the upstream call is pending.
        base::HttpOutcome outcome = co_await client->Send(std::move(request));
        deliver(ctx, AnswerForOutcome(std::move(outcome)));
    };
}

base::Result<void> RegisterClientLogRoute(frame::Engine& engine,
                                          const frame::Configuration& config) {
    // Address and timeout are fixed here at registration.
    RelayTarget target{config.Core.Address, UpstreamTimeout(config.Core.Connection_Timeout)};
    auto client =
        std::make_shared<frame::UpstreamClient>(base::HttpClientSettings::FromEnvironment());
    engine.OnEachLoop([client](auto& loop) { client->AttachLoop(loop); },
                      [client](auto& loop) { client->DetachLoop(loop); });
    // Handle's result is returned so a failed registration reaches the caller.
    return engine.Handle(kClientLogMethod, kClientLogPath,
                         Process_Client_Log(std::move(target), std::move(client)),
                         "Process_Client_Log");
}

} // namespace vorlan::logproxy
