// The request context that every handler of a chain receives: the request, values stored by
// middlewares, the answer under construction, the errors recorded, and the chain itself.
// Handlers never touch the connection: the server writes the answer once the chain is done.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "common/answer.hpp"
#include "common/forwarded.hpp"
#include "common/request_head.hpp"
#include "common/target.hpp"

namespace vorlan::frame {

class Context;

// A middleware or final handler. A middleware passes control on with `co_await ctx.Next()` and
// gets it back when the rest of the chain has finished; Abort() ends the chain.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// One per connection, reused for each request on it. A context belongs to one request at a
// time and is used by one coroutine only: not thread-safe, and needing no lock.
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // For the server: starts a new request. `head` and the views in `target` must stay valid
    // until the answer is written. `remote_host` is the peer's address as text.
    void Begin(const RequestHead& head, const RequestTarget* target, std::string_view remote_host,
               const TrustedProxies* trusted);
    // For the server: the body (complete) or why it could not be read.
    void SetBody(std::string_view body) {
        body_ = body;
        body_error_.clear();
    }
    void SetBodyError(std::string why) { body_error_ = std::move(why); }

    // The request.
    std::string_view Method() const { return head_.method; }
    std::string_view Target() const { return head_.target; }
    // The decoded path of the target, without query; routing uses it as it is (not cleaned).
    std::string_view Path() const { return target_->path; }
    std::string_view RawPath() const { return target_->raw_path; }
    std::string_view RawQuery() const { return target_->raw_query; }
    bool HasQuery() const { return target_->has_query; }
    const RequestHead& Head() const { return head_; }
    // The first header line named `name` (any case), or "" when there is none.
    std::string_view Header(std::string_view name) const {
        return FirstHeader(head_.headers, name);
    }
    // The whole body, or the reason it could not be read (a broken or slow connection, or a
    // body beyond the server's limit).
    base::Result<std::string_view> Body() const;
    // The peer's address as the connection reports it.
    std::string_view RemoteHost() const { return remote_host_; }
    // The client address by the forwarded-address rule; worked out once per request.
    const std::string& ClientAddress();

    // Values stored for the rest of the chain. A key never stored reads as "".
    void Set(std::string_view key, std::string_view value);
    std::string_view Get(std::string_view key) const;

    // Answers with `status` and the JSON error body {"error":message} as
    // "application/json; charset=utf-8".
    void AnswerError(int status, std::string_view message);
    // Answers with `status`, `content_type` (none when empty) and `body` as they are.
    void AnswerBytes(int status, std::string_view content_type, std::string body);
    void SetStatus(int status) { answer_.status = status; }
    int Status() const { return answer_.status; }
    bool Answered() const { return answer_.given; }
    void SetHeader(std::string name, std::string value);
    const Answer& CurrentAnswer() const { return answer_; }

    // Work that must follow the answer rather than delay it. The server calls `hook` once,
    // after it has written this request's answer to the connection or failed to (a client
    // that went away), with the answer as it was handed over. Setting it again replaces it.
    void OnAnswerWritten(std::function<void(const Answer&)> hook) {
        answer_written_ = std::move(hook);
    }
    // For the server: runs and clears the hook set by OnAnswerWritten, if any.
    void AnswerWritten();

    // Errors recorded with the request (the access log lists them).
    void AddError(std::string error) { errors_.push_back(std::move(error)); }
    std::span<const std::string> Errors() const { return errors_; }

    // Runs the handlers after the current one, in order, unless the chain is ended.
    boost::asio::awaitable<void> Next();
    // Ends the chain: no later handler runs. The handlers already running finish normally.
    void Abort();
    bool IsAborted() const;

    // For the engine: runs `chain` from its first handler.
    boost::asio::awaitable<void> Run(const std::vector<Handler>& chain);

private:
    RequestHead head_;
    const RequestTarget* target_ = nullptr;
    std::string_view remote_host_;
    const TrustedProxies* trusted_ = nullptr;
    std::string_view body_;
    std::string body_error_;
    std::string client_address_;
    bool client_address_known_ = false;
    // The peer parsed once per connection rather than once per request.
    std::string remote_seen_;
    std::optional<IpAddress> remote_ip_;
    std::string remote_text_;
    // Pairs in use are [0, values_used_); later ones keep their storage for the next request.
    std::vector<std::pair<std::string, std::string>> values_;
    std::size_t values_used_ = 0;
    Answer answer_;
    std::function<void(const Answer&)> answer_written_;
    std::vector<std::string> errors_;
    const std::vector<Handler>* chain_ = nullptr;
    std::size_t index_ = 0;
};

} // namespace vorlan::frame
