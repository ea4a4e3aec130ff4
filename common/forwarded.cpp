/*
 * Parses the trusted-proxy list into masked CIDR ranges and uses it to choose a request's client
 * address. Parse turns each entry into an address and a prefix length, folds IPv4-mapped IPv6
 * entries into IPv4 ranges and zeroes the host bits; Contains then compares only the prefix bits
 * of addresses of the same family. ClientAddress reads the forwarding headers only when the peer
 * itself is in a trusted range, and walks each header from right to left past the trusted hops.
 */
#include "common/forwarded.hpp"

#include <charconv>
#include <optional>

namespace vorlan::frame {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // find_last_not_of cannot give npos here, since a non-blank character was found above.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool prefixMatches(const IpAddress& network, int prefix, const IpAddress& address) {
    int bits = prefix;
    // Compares whole bytes while 8 or more bits remain, then the top `bits` bits of the last byte:
    // prefix 20 checks bytes 0 and 1 in full and byte 2 under mask 0xF0. Prefix 0 compares nothing
    // and matches any address.
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xFFU : (0xFFU << (8 - bits)) & 0xFFU;
        if ((network.bytes[i] & mask) != (address.bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

// Walks one header's items; gives the chosen item, or nothing when the header is unusable.
std::optional<std::string_view> addressFromHeader(std::string_view value,
                                                  const TrustedProxies& trusted) {
    std::vector<std::string_view> items;
    while (true) {
        const auto comma = value.find(',');
        // An empty piece, as in "a,,b", or a blank header gives an empty item; it fails ParseIp
        // below and makes the whole header count as absent.
        items.push_back(trimmed(value.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    for (std::size_t i = items.size(); i-- > 0;) {
        const auto address = ParseIp(items[i]);
        if (!address) {
            return std::nullopt;
        }
        if (i == 0 || !trusted.Contains(*address)) {
            return items[i];
        }
    }
    return std::nullopt;
}

} // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(std::span<const std::string> entries) {
    TrustedProxies result;
    for (const std::string& entry : entries) {
        const std::string_view text = entry;
        const auto slash = text.find('/');
        // Without a slash, substr(0, npos) takes the whole entry and the prefix stays at its
        // maximum.
        const auto address = ParseIp(text.substr(0, slash));
        if (!address) {
            return base::Fail("invalid trusted proxy \"" + entry + "\"");
        }
        // "::ffff:10.0.0.0/104" is parsed as IPv4, so its prefix counts from the IPv4 part.
        const bool written_as_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
        int max_prefix = written_as_v6 ? 128 : 32;
        int prefix = max_prefix;
        if (slash != std::string_view::npos) {
            const std::string_view digits = text.substr(slash + 1);
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            // Digits only: from_chars would also take a sign, and "/-0" must not mean /0.
            if (digits.empty() || digits.size() > 3 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos ||
                ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
                prefix > max_prefix) {
                return base::Fail("invalid trusted proxy \"" + entry + "\"");
            }
        }
        if (written_as_v6 && address->is_v4) {
            if (prefix < 96) {
                return base::Fail("invalid trusted proxy \"" + entry + "\"");
            }
            prefix -= 96;
            max_prefix = 32;
        }
        Range range{*address, prefix};
        // Keep the network address only, so that Describe shows the range as it acts.
        for (std::size_t i = 0; i < range.network.bytes.size(); ++i) {
            const int bits = prefix - static_cast<int>(i) * 8;
            const unsigned mask = bits >= 8   ? 0xFFU
                                  : bits <= 0 ? 0U
                                              : (0xFFU << (8 - bits)) & 0xFFU;
            range.network.bytes[i] = static_cast<std::uint8_t>(range.network.bytes[i] & mask);
        }
        result.ranges_.push_back(range);
    }
    return result;
}

bool TrustedProxies::Contains(const IpAddress& address) const {
    for (const Range& range : ranges_) {
        // The families must match, so an IPv4 /0 range never trusts an IPv6 peer.
        if (range.network.is_v4 == address.is_v4 &&
            prefixMatches(range.network, range.prefix, address)) {
            return true;
        }
    }
    return false;
}

bool TrustedProxies::TrustsEveryPeer() const {
    bool v4 = false;
    bool v6 = false;
    for (const Range& range : ranges_) {
        if (range.prefix == 0) {
            (range.network.is_v4 ? v4 : v6) = true;
        }
    }
    return v4 && v6;
}

std::string TrustedProxies::Describe() const {
    std::string out;
    for (const Range& range : ranges_) {
        if (!out.empty()) {
            out += ", ";
        }
        out += FormatIp(range.network);
        out += '/';
        out += std::to_string(range.prefix);
    }
    return out;
}

std::string ClientAddress(std::string_view remote_host, const TrustedProxies& trusted,
                          const HeaderJoiner& header) {
    const auto remote = ParseIp(remote_host);
    // An unparsable remote gets empty text, but the overload below returns "" for it before using
    // that text.
    return ClientAddress(remote, remote ? FormatIp(*remote) : std::string(), trusted, header);
}

std::string ClientAddress(const std::optional<IpAddress>& remote, std::string_view remote_text,
                          const TrustedProxies& trusted, const HeaderJoiner& header) {
    if (!remote) {
        return {};
    }
    if (trusted.Contains(*remote)) {
        // X-Forwarded-For comes first; X-Real-IP is read only when the first is absent or
        // unusable.
        for (const std::string_view name : {kForwardedForHeader, kRealIpHeader}) {
            const std::string value = header(name);
            if (value.empty()) {
                continue;
            }
            if (const auto chosen = addressFromHeader(value, trusted)) {
                // The item is returned as written in the header, not in canonical form, unlike the
                // peer address used as the fallback.
                return std::string(*chosen);
            }
        }
    }
    return std::string(remote_text);
}

} // namespace vorlan::frame
