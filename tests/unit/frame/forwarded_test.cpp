// The client address of the request log, with and without trusted proxies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/forwarded.hpp"

namespace vorlan::frame {
namespace {

// A parse failure marks the test failed but returns an empty TrustedProxies, so the case still
// runs with no peer trusted.
TrustedProxies trust(const std::vector<std::string>& entries) {
    auto parsed = TrustedProxies::Parse(entries);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : TrustedProxies{};
}

TEST(ClientAddress, Table) {
    struct Case {
        std::string name;
        std::vector<std::string> trusted;
        std::string remote;
        std::string forwarded_for;
        std::string real_ip;
        std::string want;
    };
    const std::vector<std::string> kEveryone = {"0.0.0.0/0", "::/0"};
    // A forwarded item is returned as written, but the peer address is normalised: an IPv4-mapped
    // peer becomes IPv4 and IPv6 is printed in its short lowercase form. A peer with a zone, or an
    // empty peer, gives an empty address.
    const std::vector<Case> cases = {
        {"no peer trusted by default", {}, "10.0.0.1", "203.0.113.7", "198.51.100.2", "10.0.0.1"},
        {"every peer trusted: leftmost item", kEveryone, "10.0.0.1", "203.0.113.7, 10.0.0.1", "",
         "203.0.113.7"},
        {"blanks around items", kEveryone, "10.0.0.1", "  203.0.113.7\t,10.0.0.1 ", "",
         "203.0.113.7"},
        {"item that is no address: X-Real-IP", kEveryone, "10.0.0.1", "unknown, 10.0.0.1",
         "198.51.100.2", "198.51.100.2"},
        {"both headers unusable: connection", kEveryone, "10.0.0.1", "unknown", "nope", "10.0.0.1"},
        {"empty item makes the header unusable", kEveryone, "10.0.0.1", "203.0.113.7,,10.0.0.1", "",
         "10.0.0.1"},
        {"empty X-Forwarded-For: X-Real-IP", kEveryone, "10.0.0.1", "", "198.51.100.2",
         "198.51.100.2"},
        {"item returned as written", kEveryone, "10.0.0.1", "::FFFF:192.0.2.9", "",
         "::FFFF:192.0.2.9"},
        {"trusted range: first untrusted from the right",
         {"10.0.0.0/8"},
         "10.1.2.3",
         "198.51.100.1, 192.0.2.50, 10.0.0.5",
         "",
         "192.0.2.50"},
        {"trusted range: all items trusted gives the leftmost",
         {"10.0.0.0/8"},
         "10.1.2.3",
         "10.9.9.9, 10.0.0.5",
         "",
         "10.9.9.9"},
        {"untrusted peer ignores the headers",
         {"10.0.0.0/8"},
         "192.0.2.1",
         "198.51.100.1",
         "198.51.100.2",
         "192.0.2.1"},
        {"IPv4-in-IPv6 peer matches an IPv4 range",
         {"10.0.0.0/8"},
         "::ffff:10.1.2.3",
         "198.51.100.1",
         "",
         "198.51.100.1"},
        {"single address entry", {"192.0.2.1"}, "192.0.2.1", "198.51.100.1", "", "198.51.100.1"},
        {"IPv4-in-IPv6 peer shown as IPv4", {}, "::ffff:192.0.2.1", "", "", "192.0.2.1"},
        {"IPv6 peer in canonical form", {}, "2001:DB8:0:0:0:0:0:1", "", "", "2001:db8::1"},
        {"peer that is no address", {}, "fe80::1%eth0", "", "", ""},
        {"empty peer", {}, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrustedProxies trusted = trust(c.trusted);
        // Answers the two header names the code asks for and returns empty for any other name. An
        // empty string stands for a header that is absent or blank.
        const auto header = [&](std::string_view name) {
            return name == kForwardedForHeader ? c.forwarded_for
                   : name == kRealIpHeader     ? c.real_ip
                                               : std::string();
        };
        EXPECT_EQ(ClientAddress(c.remote, trusted, header), c.want);
    }
}

TEST(TrustedProxies, ParseRejectsWhatIsNoAddressOrRange) {
    // Rejected: empty text, words, prefixes longer than 32 or 128 bits, an empty or signed prefix,
    // trailing characters or blanks, a zone id, a leading-zero octet, and a mapped IPv4 range
    // shorter than /96.
    for (const std::string entry :
         {"", "abc", "10.0.0.0/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/8x", "::/129",
          "fe80::1%eth0", "010.0.0.1", "10.0.0.0/8 ", "::ffff:10.0.0.0/95", "10.0.0.0/-0",
          "10.0.0.0/-00", "::/+0"}) {
        SCOPED_TRACE(entry);
        const std::vector<std::string> entries = {entry};
        EXPECT_FALSE(TrustedProxies::Parse(entries));
    }
}

TEST(TrustedProxies, DescribesRangesAndTrustOfEveryPeer) {
    struct Case {
        std::vector<std::string> entries;
        std::string description;
        bool every_peer;
    };
    const std::vector<Case> cases = {
        {{}, "", false},
        {{"10.1.2.3/8", "192.0.2.1", "2001:db8::1/32"},
         "10.0.0.0/8, 192.0.2.1/32, 2001:db8::/32",
         false},
        {{"::ffff:10.0.0.0/104"}, "10.0.0.0/8", false},
        {{"0.0.0.0/0"}, "0.0.0.0/0", false},
        {{"0.0.0.0/0", "::/0"}, "0.0.0.0/0, ::/0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.entries));
        const TrustedProxies trusted = trust(c.entries);
        EXPECT_EQ(trusted.Describe(), c.description);
        EXPECT_EQ(trusted.TrustsEveryPeer(), c.every_peer);
    }
}

TEST(SplitHostPort, Table) {
    struct Case {
        std::string address;
        bool ok;
        std::string host;
        std::string port;
    };
    // A port must follow the last colon and must not be empty. An IPv6 host needs brackets. The
    // host may be empty. A port name is accepted, and a numeric port above 65535 is rejected,
    // while leading zeros are kept as written.
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
        {":8080", true, "", "8080"},
        {"[::1]:443", true, "::1", "443"},
        {"localhost:http", true, "localhost", "http"},
        {"8080", false, "", ""},
        {"127.0.0.1:", false, "", ""},
        {"::1:443", false, "", ""},
        {"[::1]", false, "", ""},
        {"[::1:443", false, "", ""},
        {":65535", true, "", "65535"},
        {":65536", false, "", ""},
        {":0000080", true, "", "0000080"},
        {":100000", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto split = SplitHostPort(c.address);
        ASSERT_EQ(split.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

} // namespace
} // namespace vorlan::frame
