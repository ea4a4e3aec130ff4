/*
 * Builds the chain's middlewares as coroutines around ctx.Next(). Work before Next runs as the
 * request goes in, and work after it runs once later handlers have finished. Each factory fills in
 * a default writer when none is given, then moves its options into the returned lambda.
 */
#include "common/middleware.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "common/access_log.hpp"
#include "common/recovery.hpp"

namespace vorlan::frame {

Handler Recovery(RecoveryOptions options) {
    if (!options.write) {
        options.write = base::WriteToStderr;
    }
    // The exception is only caught inside the try. It is reported after the try ends.
    return [options = std::move(options)](Context& ctx) -> boost::asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await ctx.Next();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return;
        }
        const FailureText text = DescribeException(failure);
        std::optional<std::string> head;
        // The head goes into the report only in debug mode, and it is masked, so Authorization and
        // API_KEY values show as "*".
        if (options.debug) {
            head = FormatRequestHead(ctx.Head(), true);
        }
        options.write(FormatRecoveryReport(std::chrono::system_clock::now(), text.description,
                                           text.stack, head));
        // A handler that answered before throwing keeps its answer. Otherwise the client gets 500
        // with an empty body.
        if (!ctx.Answered()) {
            ctx.AnswerBytes(500, "", "");
        }
        // Abort stops any handlers after this one.
        ctx.Abort();
    };
}

Handler AccessLogger(AccessLogOptions options) {
    if (!options.write) {
        options.write = WriteToStdout;
    }
    return [options = std::move(options)](Context& ctx) -> boost::asio::awaitable<void> {
        // The steady clock gives the latency, so wall-clock changes cannot skew it. The system
        // clock gives the printed end time.
        const auto start = std::chrono::steady_clock::now();
        co_await ctx.Next();
        // The entry is built after Next, so the status is the chain's final one. An exception
        // leaving Next skips the entry.
        const AccessEntry entry{
            .end = std::chrono::system_clock::now(),
            .status = ctx.Status(),
            .latency = std::chrono::steady_clock::now() - start,
            .client = ctx.ClientAddress(),
            .method = ctx.Method(),
            .path = ctx.Path(),
            .raw_query = ctx.RawQuery(),
            .errors = ctx.Errors(),
        };
        options.write(FormatAccessEntry(entry, options.colours));
    };
}

Handler HTTP_Logger(RequestLogForm form) {
    if (form == RequestLogForm::kOnArrival) {
        return [](Context& ctx) -> boost::asio::awaitable<void> {
            // The line is written before Next, so it appears even when a later handler fails.
            base::LogLine(FormatRequestLogOnArrival(std::chrono::system_clock::now(), ctx.Method(),
                                                    ctx.Path(), ctx.ClientAddress()));
            co_await ctx.Next();
        };
    }
    return [](Context& ctx) -> boost::asio::awaitable<void> {
        const auto start = std::chrono::system_clock::now();
        // Two clocks are used: the system time for the printed start, and the steady time for the
        // elapsed duration.
        const auto steady_start = std::chrono::steady_clock::now();
        co_await ctx.Next();
        base::LogLine(FormatRequestLogAfterChain(start, ctx.Method(), ctx.Path(),
                                                 ctx.ClientAddress(), ctx.Status(),
                                                 std::chrono::steady_clock::now() - steady_start));
    };
}

Handler Authenticate_API(CredentialRule rule, int failure_status) {
    return [rule, failure_status](Context& ctx) -> boost::asio::awaitable<void> {
        const auto credential = SplitCredential(ctx.Header(kApiKeyHeader), rule);
        if (!credential) {
            ctx.AnswerError(failure_status, kAuthFailedMessage);
            ctx.Abort();
            co_return;
        }
        // On success nothing is answered. The split parts are stored in the context under these
        // keys.
        ctx.Set(kCompanyUuidValue, credential->company_uuid);
        ctx.Set(kApiKeyValue, credential->api_key);
    };
}

} // namespace vorlan::frame
