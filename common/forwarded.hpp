// Which address a request comes from: the connection's peer, or, when that peer is a trusted
// proxy, the address that the proxy put into X-Forwarded-For or X-Real-IP.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net_address.hpp"

namespace vorlan::frame {

inline constexpr std::string_view kForwardedForHeader = "X-Forwarded-For";
inline constexpr std::string_view kRealIpHeader = "X-Real-IP";

// The peers whose forwarding headers are believed. Empty by default: then no peer is trusted
// and the connection's own address is always the client address, so a client cannot write an
// address of its choice into the request log. Immutable after Parse; safe to share.
class TrustedProxies {
public:
    // Each entry is an IP address or a CIDR range ("10.0.0.0/8", "2001:db8::/32"). Fails with
    // the first entry that is neither.
    static base::Result<TrustedProxies> Parse(std::span<const std::string> entries);

    bool Contains(const IpAddress& address) const;
    bool Empty() const { return ranges_.empty(); }
    // Whether every IPv4 and every IPv6 peer is trusted (ranges /0 of both families).
    bool TrustsEveryPeer() const;
    // "10.0.0.0/8, 192.0.2.1/32": the ranges in canonical form, in the order given.
    std::string Describe() const;

private:
    struct Range {
        IpAddress network;
        int prefix = 0;
    };
    std::vector<Range> ranges_;
};

// Gives the values of all lines of one request header joined with "," ("" when absent).
using HeaderJoiner = std::function<std::string(std::string_view name)>;

// The client address of a request whose connection comes from `remote_host` (the host part of
// the peer address as text):
// - `remote_host` not an IP address: "";
// - peer not trusted: the peer address in canonical form (IPv4-in-IPv6 as IPv4);
// - peer trusted: X-Forwarded-For, then X-Real-IP. A header's items are split at "," and
//   trimmed, then walked from the last to the first; an item that is not an IP address makes
//   the header count as absent; the first item that is not a trusted proxy, or else the first
//   item, is the answer as written. With every peer trusted that is the leftmost item.
//   Neither header usable: the peer address in canonical form.
// Pure apart from calling `header`; thread-safe.
std::string ClientAddress(std::string_view remote_host, const TrustedProxies& trusted,
                          const HeaderJoiner& header);

// The same for a peer already parsed by ParseIp (nothing when it is no address) together with
// its FormatIp text, as a connection keeps them for all its requests.
std::string ClientAddress(const std::optional<IpAddress>& remote, std::string_view remote_text,
                          const TrustedProxies& trusted, const HeaderJoiner& header);

} // namespace vorlan::frame
