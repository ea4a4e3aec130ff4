// The key query: the user-name pattern, the request body, and QueryAPI against the development
// API, checking what reached the server, what was printed for sshd and every log line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "tests/support/dev_api_process.hpp"
#include "vorlan-ssh/query_api.hpp"

namespace vorlan::ssh {
namespace {

using nlohmann::json;

// Tests the SSH key query. IsValidUserName decides which names are queried at all, BuildRemoteBody
// builds the JSON request body, QueryTimeout bounds the configured seconds, and QueryAPI posts to
// the prefix joined with the user and machine group. QueryAPI passes each accepted key to an
// output callback and each diagnostic to a log callback. QueryAPITest shares one development API
// process across the suite. Each test resets that process, scripts its answer, runs the query,
// then reads back the recorded requests, so the wire traffic, the output and the log can be
// compared together.
TEST(IsValidUserName, Pattern) {
    struct Case {
        std::string name;
        std::string input;
        bool want;
    };
    // The rows fix the pattern: a lowercase letter or an underscore first, then lowercase letters,
    // digits, dots, hyphens or underscores, 1 to 32 bytes in all. No trailing line feed, NUL or
    // non-ASCII byte is allowed.
    const std::vector<Case> cases = {
        {"plain", "alice", true},
        {"leading underscore", "_svc", true},
        {"every allowed sign", "a.b-c_d", true},
        {"digits after the first", "u2024", true},
        {"one character", "a", true},
        {"32 characters", std::string(32, 'a'), true},
        {"33 characters", std::string(33, 'a'), false},
        {"capital letter", "Alice", false},
        {"leading digit", "1alice", false},
        {"leading hyphen", "-x", false},
        {"leading dot", ".x", false},
        {"blank inside", "alice smith", false},
        {"trailing line feed", "alice\n", false},
        {"empty", "", false},
        {"slash", "a/b", false},
        {"NUL byte", std::string("al\0ce", 5), false},
        {"non-ASCII letter", "\xc3\xa9mile", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidUserName(c.input), c.want);
    }
}

TEST(BuildRemoteBody, Escapes) {
    struct Case {
        std::string name;
        std::string input;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"quote, backslash, less-than (23 bytes)", "a\"b<", R"({"remote":"a\"b\u003c"})"},
        {"plain text", "10.0.0.1 22", R"({"remote":"10.0.0.1 22"})"},
        {"backslash", "a\\b", R"({"remote":"a\\b"})"},
        {"short escapes", "\b\f\n\r\t", R"({"remote":"\b\f\n\r\t"})"},
        {"other control bytes", std::string("\x01\x1f\0", 3), R"({"remote":"\u0001\u001f\u0000"})"},
        {"HTML-sensitive signs", "<>&", R"({"remote":"\u003c\u003e\u0026"})"},
        {"line and paragraph separators", "\u2028\u2029", R"({"remote":"\u2028\u2029"})"},
        {"DEL and valid UTF-8 unchanged", "\x7f\u00e9\U0001F600",
         "{\"remote\":\"\x7f\u00e9\U0001F600\"}"},
        {"one U+FFFD per invalid byte", "\xff\xe2\x82x\xed\xa0\x80",
         R"({"remote":"\ufffd\ufffd\ufffdx\ufffd\ufffd\ufffd"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildRemoteBody(c.input), c.want);
    }
    // These 23 bytes are the Content-Length that RequestOnTheWire expects for the same remote
    // string.
    EXPECT_EQ(BuildRemoteBody("a\"b<").size(), 23U);
}

TEST(QueryTimeout, ZeroAndNegativeMeanFiveAndHugeIsCapped) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        std::int64_t seconds;
        milliseconds want;
    };
    // Zero and negative values become 5000 ms, and positive values are whole seconds times 1000.
    // INT64_MAX is capped at one hour, the same result as 3600 seconds, rather than being
    // converted directly.
    const std::vector<Case> cases = {
        {"zero", 0, milliseconds(5000)},
        {"negative", -1, milliseconds(5000)},
        {"one", 1, milliseconds(1000)},
        {"seven", 7, milliseconds(7000)},
        {"one hour", 3600, milliseconds(3600000)},
        {"too large for a duration", INT64_MAX, milliseconds(3600000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QueryTimeout(c.seconds), c.want);
    }
}

// Key texts whose key data is crafted: two valid Ed25519 keys, one with a byte after its last
// field, and an RSA key with exponent 2.
const std::string kKeyA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g alice@laptop";
const std::string kKeyB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A alice@desk";
// Only kKeyA and kKeyB are meant to be printed; kTrailingByte and kRsaExponent2 must each produce
// a rejection line.
const std::string kTrailingByte =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gAA== x";
const std::string kRsaExponent2 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAABAgAAAIEAxVpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl"
    "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa"
    "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWls= bad-exponent";

// Builds one response line the way the API sends it: an object with public_key, without a line
// end, so each row chooses LF, CRLF or none.
std::string keyLine(const std::string& key_text) {
    return json{{"public_key", key_text}}.dump();
}

// Keeps both callback streams in call order, so tests compare whole sequences rather than single
// lines.
struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> log;
};

class QueryAPITest : public ::testing::Test {
protected:
    // One process serves every test in the suite. SetUp asserts api_ again, so when startup fails
    // each test fails instead of dereferencing null.
    static void SetUpTestSuite() {
        auto api = test::DevApiProcess::Start();
        ASSERT_TRUE(api) << api.error().message;
        api_ = std::move(*api);
    }
    static void TearDownTestSuite() { api_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(api_);
        // Reset clears the rules and recordings left by earlier tests, which the request counts
        // and the empty-request checks below depend on.
        ASSERT_TRUE(api_->Reset());
        // The trailing slash matters because QueryAPI appends the user and the machine group
        // without a separator, giving /api/v1/ssh/query/<user>/web.
        config_.Urls.QuerySSHKeys = api_->Url() + "/api/v1/ssh/query/";
        config_.System.MachineGroup = "web";
        config_.System.RunAs = "keys";
        config_.System.ConnectionTimeout = 5;
        config_.Authentication.CompanyUUID = "demo-company";
        // These two values go out joined as CompanyUUID:APIKey in the API_KEY header, which the
        // default route of the development API checks.
        config_.Authentication.APIKey = "demo-key";
    }

    // Makes the key route for alice answer `status` with `body`.
    void answer(const std::string& body, int status = 200) {
        // The path is the one QueryAPI builds for the test user and machine group web, so requests
        // for other users do not match this rule.
        const json rule = {
            {"path", "/api/v1/ssh/query/alice/web"}, {"status", status}, {"body", body}};
        ASSERT_TRUE(api_->Script(rule.dump()));
    }

    Captured query(const std::string& user, const std::string& remote = "") {
        Captured captured;
        // Settings made here, not read from the environment: no proxy of the machine applies.
        base::HttpClient client{base::HttpClientSettings{}};
        // Only keys that passed QueryAPI's checks reach the first callback, so captured.out is
        // exactly the list handed on for sshd.
        QueryAPI(config_, user, remote, client,
                 {[&](std::string_view key) { captured.out.emplace_back(key); },
                  [&](std::string_view message) { captured.log.emplace_back(message); }});
        return captured;
    }

    json requests() {
        auto recorded = api_->Requests();
        EXPECT_TRUE(recorded) << recorded.error().message;
        // If the fetch fails, the expectation records the failure and an empty array is returned,
        // so size checks fail instead of throwing on a missing value.
        return recorded ? *recorded : json::array();
    }

    // Headers are recorded as [name, value] pairs, and the first pair whose name matches exactly,
    // case included, wins.
    static std::optional<std::string> header(const json& request, const std::string& name) {
        for (const auto& field : request["headers"]) {
            if (field[0] == name) {
                return field[1].get<std::string>();
            }
        }
        return std::nullopt;
    }

    static std::vector<std::string> headerNames(const json& request) {
        std::vector<std::string> names;
        for (const auto& field : request["headers"]) {
            names.push_back(field[0]);
        }
        return names;
    }

    // Static and inline, so the one process outlives each fixture object and needs no separate
    // definition.
    static inline std::unique_ptr<test::DevApiProcess> api_;
    Configuration config_;
};

// Exact expected log texts; this first one is logged for every valid name queried with an empty
// remote string.
const std::string kNoRemote = "No 'remote' string for user 'alice.";
const std::string kGood = "Got good API response for alice. Parsing keys";
const std::string kNoKey = "Warning: No key found for user alice";
const std::string kRejected = "Rejecting malformed public key for user alice";
const std::string kParseError = "Error parsing JSON from API.  Reading cache for alice";

TEST_F(QueryAPITest, ResponseLines) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> want_out;
        std::vector<std::string> want_log; // after the "Got good API response" line
    };
    // Lines split on LF with a preceding CR dropped, and empty lines are skipped. {}, null and an
    // empty error give the no-key warning and reading goes on; any non-empty error ends the list,
    // even beside a key. A line that is not an object, or has trailing text, stops reading but
    // keeps keys already printed. Field names match regardless of case, and the later duplicate
    // wins.
    const std::vector<Case> cases = {
        {"two keys", keyLine(kKeyA) + "\n" + keyLine(kKeyB) + "\n", {kKeyA, kKeyB}, {}},
        {"no final line feed", keyLine(kKeyA), {kKeyA}, {}},
        {"CR LF line ends", keyLine(kKeyA) + "\r\n" + keyLine(kKeyB) + "\r\n", {kKeyA, kKeyB}, {}},
        {"empty lines are skipped silently", "\n\n" + keyLine(kKeyA) + "\n\n\n", {kKeyA}, {}},
        {"empty body", "", {}, {}},
        {"{} after a key", keyLine(kKeyA) + "\n{}\n", {kKeyA}, {kNoKey}},
        {"null line", "null\n", {}, {kNoKey}},
        {"null key text", R"({"public_key":null})", {}, {kNoKey}},
        {"empty error is no error", R"({"error":""})", {}, {kNoKey}},
        {"unknown fields ignored", R"({"comment":"x","public_key":")" + kKeyA + "\"}", {kKeyA}, {}},
        {"Public_Key spelling", R"({"Public_Key":")" + kKeyA + "\"}", {kKeyA}, {}},
        {"later of two fields counts",
         R"({"public_key":")" + kKeyA + R"(","public_key":")" + kKeyB + "\"}",
         {kKeyB},
         {}},
        {"error line in the middle ends the list",
         keyLine(kKeyA) + "\n" + R"({"error":"user locked"})" + "\n" + keyLine(kKeyB) + "\n",
         {kKeyA},
         {"API returned error for alice: user locked"}},
        {"error beside a key wins",
         R"({"public_key":")" + kKeyA + R"(","error":"no"})",
         {},
         {"API returned error for alice: no"}},
        {"array line", "[]\n" + keyLine(kKeyA), {}, {kParseError}},
        {"string line", "\"" + kKeyA + "\"\n" + keyLine(kKeyB), {}, {kParseError}},
        {"lone carriage return ends the list",
         keyLine(kKeyA) + "\n\r\n" + keyLine(kKeyB),
         {kKeyA},
         {kParseError}},
        {"number as key text", R"({"public_key":5})", {}, {kParseError}},
        {"trailing bytes after the object", keyLine(kKeyA) + " x", {}, {kParseError}},
        {"key with options",
         keyLine("from=\"10.0.0.0/8,192.168.1.1\",no-pty " + kKeyA),
         {"from=\"10.0.0.0/8,192.168.1.1\",no-pty " + kKeyA},
         {}},
        {"type word of another algorithm",
         keyLine("ssh-rsa" + kKeyA.substr(11)),
         {"ssh-rsa" + kKeyA.substr(11)},
         {}},
        {"bad keys rejected, the next still read",
         keyLine(kTrailingByte) + "\n" + keyLine(kRsaExponent2) + "\n" + keyLine("not a key") +
             "\n" + keyLine(kKeyB) + "\n",
         {kKeyB},
         {kRejected, kRejected, kRejected}},
        // sshd would read a second line that was never checked.
        {"key text holding a line feed",
         keyLine(kKeyA + "\n" + kKeyB) + "\n" + keyLine(kKeyB),
         {kKeyB},
         {kRejected}},
        {"key text holding a line feed after junk", keyLine("junk\n" + kKeyA), {}, {kRejected}},
        {"escapes are decoded before printing",
         R"({"public_key":")" + kKeyA + R"( caf\u00e9"})",
         {kKeyA + " caf\u00e9"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row resets first, so no rule or recording from the previous row can answer or be
        // counted in this one.
        ASSERT_TRUE(api_->Reset());
        answer(c.body);
        const Captured got = query("alice");
        EXPECT_EQ(got.out, c.want_out);
        // Every row answers 200, so each log begins with the same two lines and only the tail
        // differs.
        std::vector<std::string> want_log = {kNoRemote, kGood};
        want_log.insert(want_log.end(), c.want_log.begin(), c.want_log.end());
        EXPECT_EQ(got.log, want_log);
    }
}

TEST_F(QueryAPITest, StatusOtherThan200PrintsNothing) {
    // Any status but 200, including other 2xx codes, logs one line and prints no key, even though
    // the body holds a valid key.
    for (const int status : {401, 204, 201, 500}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(api_->Reset());
        answer(keyLine(kKeyA) + "\n", status);
        const Captured got = query("alice");
        EXPECT_TRUE(got.out.empty());
        EXPECT_EQ(got.log, (std::vector<std::string>{kNoRemote, "API returned unexpected status " +
                                                                    std::to_string(status) +
                                                                    " for user alice"}));
    }
}

// No rules: the development API's own key route checks the credential and knows no users.
TEST_F(QueryAPITest, DefaultRouteChecksTheCredential) {
    // With no rule scripted, the development API answers 200 with an error line for an unknown
    // user, and 401 when the credential is wrong.
    EXPECT_EQ(
        query("alice").log,
        (std::vector<std::string>{kNoRemote, kGood, "API returned error for alice: no such user"}));
    config_.Authentication.APIKey = "wrong";
    EXPECT_EQ(
        query("alice").log,
        (std::vector<std::string>{kNoRemote, "API returned unexpected status 401 for user alice"}));
}

TEST_F(QueryAPITest, RequestOnTheWire) {
    answer("");
    // The remote string is logged verbatim before sending and goes out JSON-escaped in the body.
    const Captured with_remote = query("alice", "a\"b<");
    EXPECT_EQ(with_remote.log.front(), "Sending user 'alice' remote string: a\"b<");
    query("alice");
    config_.Urls.QuerySSHKeys = api_->Url() + "/api/v1/ssh/query"; // no separator is added
    query("alice");

    const json recorded = requests();
    ASSERT_EQ(recorded.size(), 3U);
    const json& first = recorded[0];
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["target"], "/api/v1/ssh/query/alice/web");
    EXPECT_EQ(first["body"], R"({"remote":"a\"b\u003c"})");
    EXPECT_EQ(header(first, "Content-Length"), "23");
    EXPECT_EQ(header(first, "API_KEY"), "demo-company:demo-key");
    for (const auto& request : recorded) {
        for (const auto& name : headerNames(request)) {
            SCOPED_TRACE(name);
            // None of these headers may appear on any request, so the body goes out with no
            // content type.
            EXPECT_NE(name, "Content-Type");
            EXPECT_NE(name, "Accept");
            EXPECT_NE(name, "Expect");
        }
    }

    const json& second = recorded[1];
    EXPECT_EQ(second["method"], "POST");
    // With an empty remote string the request is still a POST, but its body is empty rather than
    // an object holding an empty string.
    EXPECT_EQ(second["body_b64"], "");
    EXPECT_EQ(header(second, "Content-Length"), "0");
    EXPECT_EQ(recorded[2]["target"], "/api/v1/ssh/queryalice/web");
}

TEST_F(QueryAPITest, InvalidUserNameSendsNothing) {
    for (const std::string& user :
         std::vector<std::string>{"Alice", "alice smith", "alice\n", std::string(33, 'a')}) {
        SCOPED_TRACE(user);
        // A refused name is logged once and never sent, even when a remote string is given, so the
        // log has a single line and no request is recorded.
        const Captured got = query(user, "remote");
        EXPECT_TRUE(got.out.empty());
        EXPECT_EQ(got.log, std::vector<std::string>{"Invalid username rejected: " + user});
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(QueryAPITest, TransportAndBodyFailures) {
    struct Case {
        std::string name;
        std::string prefix; // QuerySSHKeys; empty: the development API
        std::optional<json> rule;
        std::string want;
    };
    const std::string no_answer = "Unable to parse keys from HttpClient::Send()";
    // A URL that does not parse gets its own message. A refused connection, an unsupported scheme,
    // a dropped connection and ten redirects all share the Send() message, and a body shorter than
    // its Content-Length gives the read failure.
    const std::vector<Case> cases = {
        {"URL that does not parse", "http://not a url/", std::nullopt,
         "Unable to establish API connection. Using cache for alice"},
        {"nothing listening", "http://127.0.0.1:1/", std::nullopt, no_answer},
        {"unsupported scheme", "ftp://127.0.0.1:1/", std::nullopt, no_answer},
        {"connection closed without an answer", "", json{{"close", true}}, no_answer},
        {"ten redirects", "", json{{"redirects", 10}, {"body", keyLine(kKeyA)}}, no_answer},
        {"body cut short", "",
         json{{"headers", json::array({json::array({"Content-Length", "500"})})},
              {"body", keyLine(kKeyA)}},
         "Unable to read body from API request. Using cache for alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        // The prefix is set on every row because the first rows point away from the development
        // API and the later rows need it again.
        config_.Urls.QuerySSHKeys =
            c.prefix.empty() ? api_->Url() + "/api/v1/ssh/query/" : c.prefix;
        if (c.rule) {
            json rule = *c.rule;
            rule["path"] = "/api/v1/ssh/query/alice/web";
            ASSERT_TRUE(api_->Script(rule.dump()));
        }
        const Captured got = query("alice");
        EXPECT_TRUE(got.out.empty());
        EXPECT_EQ(got.log, (std::vector<std::string>{kNoRemote, c.want}));
    }
}

TEST_F(QueryAPITest, NineRedirectsAreFollowed) {
    // Nine 307 redirects still deliver the key while ten fail above, so the limit lies between
    // them; 307 also keeps the POST method and its body.
    ASSERT_TRUE(api_->Script(json{
        {"path", "/api/v1/ssh/query/alice/web"},
        {"redirects", 9},
        {"redirect_status", 307},
        {"body", keyLine(kKeyA)}}.dump()));
    EXPECT_EQ(query("alice", "r").out, std::vector<std::string>{kKeyA});
}

} // namespace
} // namespace vorlan::ssh
