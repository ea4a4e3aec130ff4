/*
 * Ties the follow loop's events to the poster and the waldo file. OnLine records each line's
 * position and posts sshd lines, OnTick saves what was recorded, and OnShutdown saves it once
 * more. The pending position is the only state that changes between calls.
 */
#include "vorlan-tail/shipper.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/textfmt.hpp"
#include "vorlan-tail/record.hpp"
#include "vorlan-tail/waldo.hpp"

namespace vorlan::tail {

Shipper::Shipper(ShipperSettings settings, PostSetup post, const base::CancelToken& shutdown)
    : settings_(std::move(settings)), post_(std::move(post)), shutdown_(shutdown) {}

void Shipper::OnShutdown() {
    // Empty means no line arrived since the last successful tick, or since the start.
    if (pending_position_.empty()) {
        return;
    }
    base::LogLine("Shutting down, flushing waldo position.\n");
    // Nothing is left to do about a failure: the process ends with status 0 either way, and
    // the next start resumes from the last position that was saved.
    (void)WriteWaldo(settings_.waldo_file, pending_position_);
}

base::Result<void> Shipper::OnTick() {
    if (pending_position_.empty()) {
        return {};
    }
    if (auto written = WriteWaldo(settings_.waldo_file, pending_position_); !written) {
        return base::Fail(base::Sprintf("Can't update waldo %s (%s).\n", settings_.waldo_file,
                                        written.error().message));
    }
    // Cleared only after a successful write, so a tick with no new line in between writes nothing.
    pending_position_.clear();
    return {};
}

base::Result<void> Shipper::OnLine(std::string_view text, std::int64_t line_count,
                                   std::string position_text) {
    pending_position_ = std::move(position_text);
    if (!IsSshdLine(text)) {
        return {};
    }
    if (settings_.debug) {
        base::Logf("| %v|%d| %s\n", pending_position_, line_count, text);
    }
    const std::string body = EncodeRecord(text, settings_.hostname);
    // A fatal posting error is returned as is. This line's position is then still only pending and
    // has not been written.
    return PostWithRetries(post_, shutdown_, settings_.credential, body, text);
}

} // namespace vorlan::tail
