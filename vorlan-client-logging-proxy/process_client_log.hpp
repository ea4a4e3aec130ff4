// Process_Client_Log: relays one log post to the Vorlan API under the poster's own credential
// and hands the API's answer back.
//
// Every failure of the relay answers with a status that is not 200: the log shipper counts only
// "200 OK" as delivered and retries everything else, so a record the relay could not deliver
// must never look delivered. When the API answered, its own status goes back with its body, so
// the shipper sees "200 OK" only when the API took the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "common/config.hpp"
#include "common/context.hpp"
#include "common/upstream.hpp"

namespace vorlan::frame {
class Engine;
} // namespace vorlan::frame

namespace vorlan::logproxy {

// The one route of the service.
inline constexpr std::string_view kClientLogMethod = "POST";
inline constexpr std::string_view kClientLogPath = "/client-logging/api/v1/post";

// The names of the steps that the failure lines show in square brackets.
inline constexpr std::string_view kBuildStep = "HttpRequest";
inline constexpr std::string_view kSendStep = "UpstreamClient::Send";
inline constexpr std::string_view kReadStep = "ReadBody";

// The upstream time-out for a Connection_Timeout of `seconds`: that many seconds; 5 s for zero
// or a negative value, so that no upstream call waits without end; values beyond
// base::kMaxHttpTimeout are cut to it. Pure.
std::chrono::milliseconds UpstreamTimeout(std::int64_t seconds);

// What the relay sends upstream for one accepted request.
struct RelayTarget {
    std::string address; // Core.Address, used as written
    std::chrono::milliseconds timeout{5000};
};

// The upstream POST: `address` immediately followed by the decoded request path (no query
// string), the header API_KEY exactly so named with "company_uuid:api_key", and `body` as it
// is (an empty body makes an empty POST). No other header. Pure.
base::HttpRequest BuildUpstreamRequest(const RelayTarget& target, std::string_view path,
                                       std::string_view company_uuid, std::string_view api_key,
                                       std::string_view body);

// The client's answer to one upstream outcome, and the line logged for it.
struct RelayAnswer {
    int status = 200;
    // True: `body` is the message of an error body ("application/json; charset=utf-8").
    // False: `body` is the API's body, sent as it is with "application/json".
    bool error = false;
    std::string body;
    std::string log_line; // empty when nothing is logged
};

// Maps an outcome of the upstream client: the API's answer → its status and body; the URL
// does not parse → 500 "Can't build new proxy request"; no answer (look-up, connection, TLS,
// time-out, redirects, scheme) → 502 with the same message; the body cannot be read → 502
// "Read data from proxy request". Pure.
RelayAnswer AnswerForOutcome(base::HttpOutcome outcome);

// The route's final handler. Reads the request body (400 "Error processing POST JSON data"
// when it cannot be read or is over the server's limit), sends the upstream POST through
// `client` and answers as AnswerForOutcome says; every failure ends the chain and logs one
// line. The upstream call is not tied to the client's connection. The handler keeps `client`
// alive and may run on many requests at once.
frame::Handler Process_Client_Log(RelayTarget target,
                                  std::shared_ptr<frame::UpstreamClient> client);

// Registers POST /client-logging/api/v1/post with Process_Client_Log on `engine`, with an
// upstream client that reads the proxy and CA variables of the environment now. Call it after
// the privilege drop: the client starts its thread. Fails as Engine::Handle does.
base::Result<void> RegisterClientLogRoute(frame::Engine& engine,
                                          const frame::Configuration& config);

} // namespace vorlan::logproxy
