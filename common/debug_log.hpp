// The framework's own diagnostics in "debug" mode, one line each, on standard output (the
// start failure on standard error). "release" and "test" modes print none of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/forwarded.hpp"

namespace vorlan::frame {

// The name our HTTP framework goes by in the mode line and the diagnostics.
inline constexpr std::string_view kFrameworkName = "VorlanHTTP";

std::string DebugModeWarning();
std::string DebugRouteLine(std::string_view method, std::string_view path, std::string_view handler,
                           std::size_t handler_count);
// The all-peers-trusted warning, or the ranges trusted, or that no peer is trusted.
std::string DebugTrustLine(const TrustedProxies& trusted);
std::string DebugListenLine(bool tls, std::string_view address);
std::string DebugErrorLine(std::string_view error);

} // namespace vorlan::frame
