// The main task's handling of the three events of the follow loop: a shutdown, a flush tick and
// a line. It owns the pending position, the text that the next waldo write saves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "vorlan-tail/post.hpp"

namespace vorlan::tail {

struct ShipperSettings {
    std::string waldo_file;
    std::string credential; // company UUID, ":", API key
    std::string hostname;
    bool debug = false;
};

// Not thread-safe: only the main task uses it. `post.client` and `shutdown` must outlive it.
class Shipper {
public:
    Shipper(ShipperSettings settings, PostSetup post, const base::CancelToken& shutdown);

    // The orderly stop: with a pending position, logs "Shutting down, flushing waldo
    // position.\n" and writes it, ignoring a failed write (the process ends either way).
    // Without one it does nothing. The pending position stays.
    void OnShutdown();

    // With a pending position, writes it and clears it; a failed write gives the fatal message
    // "Can't update waldo %s (%s).\n". Without one it does nothing, so the file keeps its
    // modification time.
    base::Result<void> OnTick();

    // One line from the follower. Its position becomes the pending one first, so that lines
    // that are filtered out or finally given up still move the saved position on. An sshd line
    // is logged with `debug` ("| %v|%d| %s\n"), encoded and posted with retries; this blocks
    // for as long as the retries take. Fails only with a fatal message from posting.
    base::Result<void> OnLine(std::string_view text, std::int64_t line_count,
                              std::string position_text);

    // The position text that the next write would save; empty when there is none.
    const std::string& PendingPosition() const { return pending_position_; }

private:
    ShipperSettings settings_;
    PostSetup post_;
    const base::CancelToken& shutdown_;
    std::string pending_position_;
};

} // namespace vorlan::tail
