// The API_KEY rule of both proxies and the header look-up it relies on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/auth.hpp"
#include "common/request_head.hpp"

namespace vorlan::frame {
namespace {

TEST(SplitCredential, BothRules) {
    struct Case {
        std::string name;
        std::string value;
        bool any_colons_ok;
        bool one_colon_ok;
        std::string uuid; // when accepted
        std::string key;
    };
    // kAnyColons splits at the first colon and keeps the rest, colons included, as the key, while
    // kExactlyOneColon accepts only a single colon. Both reject a value with no colon, and neither
    // trims blanks.
    const std::vector<Case> cases = {
        {"uuid and key", "c0ffee:secret", true, true, "c0ffee", "secret"},
        {"empty", "", false, false, "", ""},
        {"no colon", "c0ffeesecret", false, false, "", ""},
        {"colon alone", ":", true, true, "", ""},
        {"empty uuid", ":secret", true, true, "", "secret"},
        {"empty key", "c0ffee:", true, true, "c0ffee", ""},
        {"two colons", "c0ffee:se:cret", true, false, "c0ffee", "se:cret"},
        {"two colons alone", "::", true, false, "", ":"},
        {"blanks kept", " c0ffee : secret ", true, true, " c0ffee ", " secret "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto any = SplitCredential(c.value, CredentialRule::kAnyColons);
        const auto one = SplitCredential(c.value, CredentialRule::kExactlyOneColon);
        ASSERT_EQ(any.has_value(), c.any_colons_ok);
        ASSERT_EQ(one.has_value(), c.one_colon_ok);
        // Each rule that accepted the value must give the same two parts, so when both rules
        // accept, they agree. A rejected result becomes a null pointer and is skipped.
        for (const auto* credential : {any ? &*any : nullptr, one ? &*one : nullptr}) {
            if (credential != nullptr) {
                EXPECT_EQ(credential->company_uuid, c.uuid);
                EXPECT_EQ(credential->api_key, c.key);
            }
        }
    }
}

TEST(FirstHeader, NameInAnyCaseFirstOfSeveral) {
    struct Case {
        std::string name;
        std::vector<HeaderField> headers;
        std::string want;
    };
    // Names match regardless of case but otherwise exactly, so API-KEY with a hyphen counts as
    // absent. The first match wins even when its value is empty, and an absent header also gives
    // an empty string.
    const std::vector<Case> cases = {
        {"exact name", {{"API_KEY", "a:b"}}, "a:b"},
        {"lower case", {{"api_key", "a:b"}}, "a:b"},
        {"mixed case", {{"Api_Key", "a:b"}}, "a:b"},
        {"first of several", {{"API_KEY", "first:1"}, {"api_key", "second:2"}}, "first:1"},
        {"other headers around", {{"Host", "x"}, {"aPi_kEy", "a:b"}, {"Accept", "*/*"}}, "a:b"},
        {"absent", {{"Host", "x"}, {"API-KEY", "a:b"}}, ""},
        {"present but empty", {{"API_KEY", ""}, {"API_KEY", "a:b"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirstHeader(c.headers, kApiKeyHeader), c.want);
    }
}

TEST(JoinedHeader, JoinsEveryLineWithComma) {
    // Every matching line is joined with a bare comma, while commas and spaces inside a value are
    // kept; a missing header gives an empty string.
    const std::vector<HeaderField> headers = {{"X-Forwarded-For", "203.0.113.7"},
                                              {"Host", "x"},
                                              {"x-forwarded-for", "10.0.0.1, 10.0.0.2"}};
    EXPECT_EQ(JoinedHeader(headers, "X-Forwarded-For"), "203.0.113.7,10.0.0.1, 10.0.0.2");
    EXPECT_EQ(JoinedHeader(headers, "X-Real-IP"), "");
}

} // namespace
} // namespace vorlan::frame
