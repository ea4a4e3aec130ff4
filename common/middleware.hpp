// The middlewares of the proxies' chains. Each factory gives a Handler that the engine keeps
// for as long as it serves; the handlers hold no state between requests and may run on many
// requests at once.
#pragma once

#include <functional>
#include <string_view>

#include "common/auth.hpp"
#include "common/context.hpp"
#include "common/http_logger.hpp"

namespace vorlan::frame {

using TextWriter = std::function<void(std::string_view)>;

struct RecoveryOptions {
    bool debug = false; // show the request head (secrets masked) in the report
    TextWriter write;   // where reports go; standard error when empty
};

// Catches an exception escaping any later handler: writes the report (FormatRecoveryReport),
// answers 500 with an empty body unless a handler had answered, and ends the chain. The
// request's connection stays usable. Handlers never write to the connection themselves, so a
// broken client connection never surfaces here: the server's write fails and it closes.
Handler Recovery(RecoveryOptions options);

struct AccessLogOptions {
    bool colours = false; // see StdoutWantsColours
    TextWriter write;     // standard output when empty
};

// Passes control on, then writes the access-log entry (FormatAccessEntry) with the time the
// chain ended and its status.
Handler AccessLogger(AccessLogOptions options);

// HTTP_Logger through the process logger: kAfterChain notes the start, passes control on and
// logs "[%s] %s %s %s %d %s"; kOnArrival logs "[%s] %s %s %s" and passes control on. An
// exception passing through writes no line.
Handler HTTP_Logger(RequestLogForm form);

// Authenticate_API: splits the API_KEY header by `rule` into the values "company_uuid" and
// "api_key"; when it does not split, answers `failure_status` with the error body "api
// authentication failed" and ends the chain.
Handler Authenticate_API(CredentialRule rule, int failure_status);

} // namespace vorlan::frame
