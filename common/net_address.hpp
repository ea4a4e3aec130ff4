// IP addresses and listen addresses as text, without any name service: the parsing that the
// forwarded-address rule, the trusted-proxy list and the listener share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::frame {

// An IPv4 or IPv6 address. An IPv6 address that embeds an IPv4 one (::ffff:a.b.c.d) is held
// as that IPv4 address, so that both spellings compare, match ranges and print alike.
struct IpAddress {
    bool is_v4 = false;
    std::array<std::uint8_t, 16> bytes{}; // network order; only the first 4 used for IPv4

    std::size_t Size() const { return is_v4 ? 4 : 16; }
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Longest text ParseIp looks at; anything longer is not an address.
inline constexpr std::size_t kMaxIpTextLength = 64;

// Parses dotted-decimal IPv4 (no leading zeros) or IPv6 text (no zone suffix). Pure.
std::optional<IpAddress> ParseIp(std::string_view text);

// Canonical text: dotted decimal for IPv4, compressed lower case for IPv6. Pure.
std::string FormatIp(const IpAddress& address);

// A listen address split into host and port. The host may be empty (all interfaces) and is
// given without the brackets of an IPv6 literal.
struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Fails with a text naming the address when the
// colon or the port is missing, when an IPv6 literal has no brackets, or when a numeric port
// is beyond 65535 (a port may also be a service name). Pure.
base::Result<HostPort> SplitHostPort(std::string_view address);

} // namespace vorlan::frame
