// The main task's loop: waits for a shutdown, a flush tick or a line, and hands each to the
// Shipper.
#pragma once

#include <chrono>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "vorlan-tail/follower.hpp"
#include "vorlan-tail/shipper.hpp"

namespace vorlan::tail {

// How often the pending position is saved.
inline constexpr std::chrono::seconds kFlushInterval{5};

// Starts the flush tick and runs the loop on the calling thread until `shutdown` is cancelled
// (the shipper then saves its pending position) or the follower closes its line queue (nothing
// saved). Among events that are ready together one is picked at random, so none can starve
// another. A tick that waits is not repeated: ticks missed during a long post collapse into
// one. Fails with the fatal message of a line or tick, or when the tick cannot be set up
// ("Can't start the flush tick (%s)\n").
base::Result<void> RunEventLoop(Shipper& shipper, Follower& follower,
                                const base::CancelToken& shutdown,
                                std::chrono::milliseconds flush_interval = kFlushInterval);

} // namespace vorlan::tail
