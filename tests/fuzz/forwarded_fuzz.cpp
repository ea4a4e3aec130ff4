// The forwarded-address rule with any peer text and any X-Forwarded-For and X-Real-IP lines, with
// and without trusted proxies. Input: a byte choosing a preset trust list, then lines: the
// peer's host, the X-Forwarded-For lines (separated by tabs), the X-Real-IP value, and a
// comma-separated trust list that replaces the preset when it parses.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/forwarded.hpp"
#include "common/net_address.hpp"
#include "common/request_head.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using vorlan::frame::TrustedProxies;
using vorlan::fuzz::Check;

// These are the trust lists used when the trust line is empty or does not parse, chosen by the
// first byte modulo 4. They are an empty list, loopback and a private range, every address of both
// families, and a mix that includes an IPv4-mapped IPv6 range.
const std::array<std::vector<std::string>, 4> kPresets = {{
    {},
    {"127.0.0.0/8", "10.0.0.0/8", "::1"},
    {"0.0.0.0/0", "::/0"},
    {"2001:db8::/32", "192.0.2.1", "::ffff:198.51.100.0/120"},
}};

// Unlike Split, this takes a separator of any length and drops a trailing empty entry. For
// example, "a, b" with ", " gives "a" and "b", "a," with "," gives only "a", and an empty list
// gives no entries.
std::vector<std::string> entriesOf(std::string_view list, std::string_view separator) {
    std::vector<std::string> entries;
    while (!list.empty()) {
        const auto at = list.find(separator);
        entries.emplace_back(list.substr(0, at));
        if (at == std::string_view::npos) {
            break;
        }
        list.remove_prefix(at + separator.size());
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto lines = vorlan::fuzz::Split(vorlan::fuzz::AsText(data + 1, size - 1), '\n');
    const std::string_view remote = vorlan::fuzz::Piece(lines, 0);
    const std::string_view real_ip = vorlan::fuzz::Piece(lines, 2);
    const std::string_view trust_list = vorlan::fuzz::Piece(lines, 3);

    std::vector<vorlan::frame::HeaderField> headers;
    // Consecutive X-Forwarded-For values take these capitalisations in turn, so the joined lookup
    // meets one header name under several spellings.
    const char* const spellings[] = {"X-Forwarded-For", "x-forwarded-for", "X-FORWARDED-FOR"};
    std::size_t spelling = 0;
    for (const auto value : vorlan::fuzz::Split(vorlan::fuzz::Piece(lines, 1), '\t')) {
        headers.push_back({spellings[spelling++ % 3], value});
    }
    // The X-Real-IP field is always present, even when its line is empty or missing.
    headers.push_back({"x-real-ip", real_ip});
    const vorlan::frame::HeaderJoiner joiner = [&](std::string_view name) {
        return vorlan::frame::JoinedHeader(headers, name);
    };

    auto parsed_list = TrustedProxies::Parse(entriesOf(trust_list, ","));
    if (parsed_list) {
        for (const std::string& entry : entriesOf(trust_list, ",")) {
            const auto slash = entry.find('/');
            // Any slash must be followed by at least one character, all of them decimal digits.
            Check(slash == std::string::npos ||
                      (slash + 1 < entry.size() &&
                       entry.find_first_not_of("0123456789", slash + 1) == std::string::npos),
                  "an accepted range has a decimal prefix length", entry);
        }
        const std::string described = parsed_list->Describe();
        // The description is read back split at ", ", and it must parse to a list that describes
        // itself the same way.
        const auto again = TrustedProxies::Parse(entriesOf(described, ", "));
        Check(again && again->Describe() == described,
              "a trust list reads back from its description", described);
    }
    TrustedProxies trusted;
    // An empty trust line gives no entries. Even when that parses, the preset is used instead, so
    // the trust list is chosen from the first byte.
    if (parsed_list && !trust_list.empty()) {
        trusted = std::move(*parsed_list);
    } else {
        auto preset = TrustedProxies::Parse(kPresets[data[0] % kPresets.size()]);
        Check(preset.has_value(), "the preset trust lists parse");
        trusted = std::move(*preset);
    }

    const std::string client = vorlan::frame::ClientAddress(remote, trusted, joiner);
    const auto peer = vorlan::frame::ParseIp(remote);
    if (!peer) {
        Check(client.empty(), "a peer that is no address gives no client address", client);
        return 0;
    }
    const std::string peer_text = vorlan::frame::FormatIp(*peer);
    Check(vorlan::frame::ParseIp(peer_text) == peer, "the canonical text reads back", peer_text);
    // The overload that takes the already parsed peer must reach the same client address as the
    // one that parses the text.
    Check(vorlan::frame::ClientAddress(peer, peer_text, trusted, joiner) == client,
          "both forms of the rule agree");
    Check(vorlan::frame::ParseIp(client).has_value(), "the client address is an address", client);
    if (trusted.TrustsEveryPeer()) {
        Check(trusted.Contains(*peer), "trusting every peer trusts this one");
    }
    if (!trusted.Contains(*peer)) {
        Check(client == peer_text, "an untrusted peer's headers are ignored", client);
        return 0;
    }
    // The check is loose: the chosen address must equal the peer's text or appear somewhere in the
    // joined X-Forwarded-For value or the X-Real-IP value.
    Check(client == peer_text || joiner("X-Forwarded-For").find(client) != std::string::npos ||
              std::string_view(real_ip).find(client) != std::string_view::npos,
          "the client address is the peer's or was written in a header", client);
    return 0;
}
