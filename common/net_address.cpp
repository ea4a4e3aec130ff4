/*
 * Parses and prints IP text with inet_pton and inet_ntop, and splits listen addresses into host
 * and port by text alone. An IPv4-mapped IPv6 address is folded into the IPv4 form, so both
 * spellings give equal IpAddress values.
 */
#include "common/net_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

namespace vorlan::frame {
namespace {

// These are the first twelve bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
    // inet_pton wants a terminated string; the copy also bounds the work on hostile input.
    std::array<char, kMaxIpTextLength + 1> buffer{};
    if (text.empty() || text.size() > kMaxIpTextLength ||
        text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // The buffer was zero-filled, so the byte after the copied text terminates it.
    std::copy(text.begin(), text.end(), buffer.begin());

    IpAddress address;
    // IPv4 is tried first. It writes only four bytes, and the other twelve stay zero, which the
    // defaulted operator== relies on.
    if (::inet_pton(AF_INET, buffer.data(), address.bytes.data()) == 1) {
        address.is_v4 = true;
        return address;
    }
    if (::inet_pton(AF_INET6, buffer.data(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), address.bytes.begin())) {
        std::array<std::uint8_t, 16> v4{};
        std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.begin());
        address.bytes = v4;
        address.is_v4 = true;
    }
    return address;
}

std::string FormatIp(const IpAddress& address) {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    const char* text = ::inet_ntop(address.is_v4 ? AF_INET : AF_INET6, address.bytes.data(),
                                   buffer.data(), static_cast<socklen_t>(buffer.size()));
    // If inet_ntop fails, the result is an empty string.
    return text != nullptr ? std::string(text) : std::string();
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
    const auto fail = [&](std::string_view why) {
        return base::Fail("address " + std::string(address) + ": " + std::string(why));
    };
    HostPort result;
    std::string_view rest;
    // Inside brackets any number of colons is allowed. The port must follow the closing bracket at
    // once.
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string_view::npos) {
            return fail("missing ']' in address");
        }
        result.host = address.substr(1, close - 1);
        rest = address.substr(close + 1);
        if (rest.empty() || rest.front() != ':') {
            return fail("missing port in address");
        }
    } else {
        // Without brackets exactly one colon is accepted: "::1:80" fails, while ":8080" gives an
        // empty host.
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return fail("missing port in address");
        }
        if (address.find(':') != colon) {
            return fail("too many colons in address");
        }
        result.host = address.substr(0, colon);
        rest = address.substr(colon);
    }
    // In both branches rest starts at the colon, which is dropped here.
    rest.remove_prefix(1);
    if (rest.empty()) {
        return fail("missing port in address");
    }
    // The resolver would take a number beyond 16 bits modulo 65536.
    if (rest.find_first_not_of("0123456789") == std::string_view::npos) {
        const auto first_digit = rest.find_first_not_of('0');
        const std::string_view digits = first_digit == std::string_view::npos
                                            ? std::string_view("0")
                                            : rest.substr(first_digit);
        if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
            return fail("invalid port");
        }
    }
    // The port is kept as the original text, leading zeros included.
    result.port = rest;
    return result;
}

} // namespace vorlan::frame
