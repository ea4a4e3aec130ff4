// The request URI (the cache key and the tail of the upstream URL), the response file path,
// and the relay settings taken from the configuration.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "common/target.hpp"
#include "vorlan-proxy/process_request.hpp"

namespace vorlan::proxy {
namespace {

// Checks three helpers of the proxy request handling. RequestUri rebuilds the path and query from
// the four fields that frame::ParseRequestTarget fills. ResponseFilePath joins the cache directory
// and a hex digest of that URI. RelaySettingsFrom copies the address, the cache directory and a
// bounded timeout out of a frame::Configuration. The target rows go through the real parser first,
// so they test the parser and RequestUri together, and each row runs under SCOPED_TRACE so that a
// failure names its case.
struct TargetCase {
    std::string name;
    std::string target;
    std::string want;
};

TEST(RequestUri, RebuiltFromTheTargetAsTheServerParsedIt) {
    const std::vector<TargetCase> cases = {
        {"plain", "/api/v1/query/passwd/username/alice", "/api/v1/query/passwd/username/alice"},
        {"escaped slash kept", "/api/v1/query/group/name/a%2Fb", "/api/v1/query/group/name/a%2Fb"},
        {"lower-case escape kept as sent", "/a%2fb%41", "/a%2fb%41"},
        {"sub-delimiters kept", "/a!$&'()*+,;=:@b", "/a!$&'()*+,;=:@b"},
        {"space re-escaped", "/api/v1/query/passwd/username/al ice",
         "/api/v1/query/passwd/username/al%20ice"},
        {"unicode re-escaped upper-case", "/u/caf\xC3\xA9", "/u/caf%C3%A9"},
        // Once one byte needs escaping the whole path is escaped afresh from its decoded form,
        // so an escape that was not needed ends up as its character.
        {"valid escape beside an invalid byte", "/a%41 b%2f", "/aA%20b/"},
        {"brackets re-escaped", "/x[1]", "/x%5B1%5D"},
        {"bare question mark kept", "/api/v1/query/vorlan/all_users?",
         "/api/v1/query/vorlan/all_users?"},
        {"no question mark, no query", "/p", "/p"},
        {"query exactly as sent", "/p?name=a%2fb&x=%E2%82%AC+y&&z",
         "/p?name=a%2fb&x=%E2%82%AC+y&&z"},
        {"query with bytes never re-escaped", "/p?q=a b\xC3\xA9", "/p?q=a b\xC3\xA9"},
        {"absolute form keeps path and query", "http://api.example:8080/p/x?y=1", "/p/x?y=1"},
        {"absolute form without path", "https://api.example?y=1", "/?y=1"},
        {"absolute form, host alone", "http://api.example", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame::RequestTarget parsed;
        // ASSERT_TRUE leaves the whole test body, so a target that the parser refuses also stops
        // every later row; all rows, including the absolute forms, are meant to parse.
        ASSERT_TRUE(frame::ParseRequestTarget(c.target, false, parsed));
        // has_query is what tells a bare trailing question mark, which is kept, from no question
        // mark at all; raw_query is appended exactly as it arrived, without re-escaping.
        EXPECT_EQ(RequestUri(parsed.raw_path, parsed.path, parsed.has_query, parsed.raw_query),
                  c.want);
    }
}

// The server refuses malformed escapes before any handler runs; the rebuild still never
// passes one upstream.
TEST(RequestUri, MalformedEscapesAreEscapedAgain) {
    struct Case {
        std::string name;
        std::string raw;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"not hexadecimal", "/a%zzb", "/a%25zzb"},
        {"cut short", "/a%4", "/a%254"},
        {"percent at the end", "/a%", "/a%25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The raw and decoded paths are given the same malformed text because the parser would
        // refuse it. Each stray percent sign becomes %25, so /a%4 gives /a%254.
        EXPECT_EQ(RequestUri(c.raw, c.raw, false, ""), c.want);
    }
}

TEST(ResponseFilePath, DigestOfTheUriUnderTheDirectoryAsConfigured) {
    EXPECT_EQ(ResponseFilePath("/var/cache/vorlan", "abc"),
              "/var/cache/vorlan/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // No slash is trimmed: the result is the directory, one slash, then the 64 hex characters, so
    // a directory ending in a slash yields a doubled slash.
    EXPECT_EQ(ResponseFilePath("/c/", "abc"),
              "/c//ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A bare trailing question mark changes the URI and so the file name, which keeps the two
    // requests in separate cache entries.
    EXPECT_NE(ResponseFilePath("/c", "/p?"), ResponseFilePath("/c", "/p"));
}

TEST(RelaySettingsFrom, NoTimeOutIsEverUnbounded) {
    struct Case {
        std::string name;
        std::int64_t seconds;
        std::chrono::milliseconds want;
    };
    const std::vector<Case> cases = {
        {"as configured", 7, std::chrono::seconds{7}},
        {"one second", 1, std::chrono::seconds{1}},
        {"zero", 0, std::chrono::seconds{5}},
        {"negative", -1, std::chrono::seconds{5}},
        {"very negative", std::numeric_limits<std::int64_t>::min(), std::chrono::seconds{5}},
        {"beyond the client's bound", std::numeric_limits<std::int64_t>::max(),
         base::kMaxHttpTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame::Configuration config;
        config.Core.Address = "https://api.example/";
        config.Core.Connection_Timeout = c.seconds;
        config.Proxy.Cache_Dir = "/var/cache/vorlan/";
        // Zero and every negative count, down to the smallest int64, become five seconds. A count
        // beyond what the HTTP client allows is cut to base::kMaxHttpTimeout, so the relay is
        // never left without a time limit.
        const RelaySettings settings = RelaySettingsFrom(config);
        EXPECT_EQ(settings.timeout, c.want);
        EXPECT_EQ(settings.address, "https://api.example/");
        EXPECT_EQ(settings.cache_dir, "/var/cache/vorlan/");
    }
}

} // namespace
} // namespace vorlan::proxy
