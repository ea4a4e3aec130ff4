/*
 * Holds one request's state for a handler chain and is reused across requests. Begin clears what
 * the previous request left, Run walks the handler list, and Next lets a handler run the rest of
 * the chain from inside itself. Handlers share strings through Set and Get and build the Answer
 * that AnswerWritten hands to a one-shot hook.
 */
#include "common/context.hpp"

#include <limits>

#include "base/json.hpp"

namespace vorlan::frame {
namespace {

// Half of the maximum, so the ++index_ that follows an aborted handler gives kAborted + 1 without
// wrapping, and IsAborted still holds.
constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;

} // namespace

void Context::Begin(const RequestHead& head, const RequestTarget* target,
                    std::string_view remote_host, const TrustedProxies* trusted) {
    head_ = head;
    target_ = target;
    remote_host_ = remote_host;
    trusted_ = trusted;
    body_ = {};
    body_error_.clear();
    client_address_.clear();
    client_address_known_ = false;
    // Slots in values_ are kept with their capacity; only the used count resets, so Set reuses
    // them.
    values_used_ = 0;
    answer_.status = 200;
    answer_.given = false;
    answer_.content_type.clear();
    answer_.body.clear();
    answer_.headers.clear();
    answer_written_ = nullptr;
    errors_.clear();
    chain_ = nullptr;
    index_ = 0;
}

base::Result<std::string_view> Context::Body() const {
    if (!body_error_.empty()) {
        return base::Fail(body_error_);
    }
    return body_;
}

const std::string& Context::ClientAddress() {
    if (!client_address_known_) {
        // The parsed remote address survives Begin and is parsed again only when the host changes
        // or the last parse gave no text.
        if (remote_seen_ != remote_host_ || remote_text_.empty()) {
            remote_seen_ = remote_host_;
            remote_ip_ = ParseIp(remote_host_);
            remote_text_ = remote_ip_ ? FormatIp(*remote_ip_) : std::string();
        }
        static const TrustedProxies kNoneTrusted;
        client_address_ = frame::ClientAddress(
            remote_ip_, remote_text_, trusted_ != nullptr ? *trusted_ : kNoneTrusted,
            [this](std::string_view name) { return JoinedHeader(head_.headers, name); });
        client_address_known_ = true;
    }
    return client_address_;
}

void Context::Set(std::string_view key, std::string_view value) {
    for (std::size_t i = 0; i < values_used_; ++i) {
        if (values_[i].first == key) {
            values_[i].second = value;
            return;
        }
    }
    if (values_used_ == values_.size()) {
        values_.emplace_back();
    }
    values_[values_used_].first = key;
    values_[values_used_].second = value;
    ++values_used_;
}

std::string_view Context::Get(std::string_view key) const {
    for (std::size_t i = 0; i < values_used_; ++i) {
        if (values_[i].first == key) {
            return values_[i].second;
        }
    }
    return {};
}

void Context::AnswerError(int status, std::string_view message) {
    AnswerBytes(status, "application/json; charset=utf-8", base::JsonErrorBody(message));
}

void Context::AnswerBytes(int status, std::string_view content_type, std::string body) {
    answer_.status = status;
    answer_.given = true;
    answer_.content_type = content_type;
    answer_.body = std::move(body);
}

void Context::AnswerWritten() {
    if (answer_written_) {
        // Moved out and cleared before the call, so the hook fires at most once, even if
        // AnswerWritten is called again from inside it.
        const auto hook = std::move(answer_written_);
        answer_written_ = nullptr;
        hook(answer_);
    }
}

void Context::SetHeader(std::string name, std::string value) {
    for (auto& [existing, existing_value] : answer_.headers) {
        if (HeaderNameEquals(existing, name)) {
            existing_value = std::move(value);
            return;
        }
    }
    answer_.headers.emplace_back(std::move(name), std::move(value));
}

boost::asio::awaitable<void> Context::Next() {
    // Steps past the calling handler first. On return index_ is at or past the end, so Run's loop
    // stops once the caller returns instead of running any handler twice.
    ++index_;
    while (chain_ != nullptr && index_ < chain_->size()) {
        co_await (*chain_)[index_](*this);
        ++index_;
    }
}

void Context::Abort() {
    index_ = kAborted;
}

bool Context::IsAborted() const {
    return index_ >= kAborted;
}

boost::asio::awaitable<void> Context::Run(const std::vector<Handler>& chain) {
    chain_ = &chain;
    index_ = 0;
    while (index_ < chain.size()) {
        co_await chain[index_](*this);
        ++index_;
    }
}

} // namespace vorlan::frame
