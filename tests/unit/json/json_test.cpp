/*
 * Tests the JSON helpers. AppendJsonString appends a quoted, escaped string in one of two escape
 * styles, and JsonErrorBody builds a compact {"error":...} object. DecodeObjectLine parses one
 * line that holds a top-level object or null and fills only the string targets named in a
 * JsonField array. In both directions, each byte of invalid UTF-8 becomes U+FFFD. Ignored members
 * are still checked against the full grammar, nesting is capped by kMaxJsonNestingDepth, and a
 * failed decode leaves every target as it was.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vorlan::base {
namespace {

using namespace std::string_literals;

// The UTF-8 bytes of U+FFFD, the replacement character that the decoder puts in place of invalid
// input.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Starts from an empty string, so the result is exactly what AppendJsonString added, including
// both quote marks.
std::string quoted(std::string_view value, JsonEscapes style) {
    std::string out;
    AppendJsonString(out, value, style);
    return out;
}

// In the JsonErrorBody test, want holds the whole expected body rather than the text between the
// quotes.
struct EscapeCase {
    std::string_view name;
    std::string input;
    std::string want; // between the quotes, the same for both styles
};

TEST(AppendJsonString, EscapesAlikeInBothStyles) {
    const std::vector<EscapeCase> cases = {
        {"empty", "", ""},
        {"plain ascii", "abc XYZ 0129 ~/'", "abc XYZ 0129 ~/'"},
        {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
        {"line feed, carriage return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
        {"other control bytes", "\x00\x01\x0b\x1b\x1f"s, R"(\u0000\u0001\u000b\u001b\u001f)"},
        {"html characters", "a<b&c>d", R"(a\u003cb\u0026c\u003ed)"},
        {"delete byte unchanged", "a\x7f", "a\x7f"},
        {"valid non-ascii unchanged",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"(a\u2028b\u2029c)"},
        {"byte 0xFF",
         "a\xFF"
         "b",
         R"(a\ufffdb)"},
        {"truncated sequence before ascii",
         "\xE2\x82"
         "A",
         R"(\ufffd\ufffdA)"},
        {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
        {"overlong two-byte", "\xC0\xAF", R"(\ufffd\ufffd)"},
        {"overlong three-byte", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        {"lone continuation bytes", "\x80\xBF", R"(\ufffd\ufffd)"},
        {"truncated at the end", "ok\xF0\x9F\x98", R"(ok\ufffd\ufffd\ufffd)"},
        {"invalid lead before a valid sequence", "\xF8\xC3\xA9", "\\ufffd\xC3\xA9"},
        {"separator cut short", "\xE2\x80", R"(\ufffd\ufffd)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted(c.input, JsonEscapes::kKeyQuery), "\"" + c.want + "\"");
        EXPECT_EQ(quoted(c.input, JsonEscapes::kRecord), "\"" + c.want + "\"");
    }
}

TEST(AppendJsonString, StylesDifferInBackspaceAndFormFeed) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string want_key_query;
        std::string want_record;
    };
    const std::vector<Case> cases = {
        {"backspace", "a\bb", R"("a\bb")", R"("a\u0008b")"},
        {"form feed", "a\fb", R"("a\fb")", R"("a\u000cb")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted(c.input, JsonEscapes::kKeyQuery), c.want_key_query);
        EXPECT_EQ(quoted(c.input, JsonEscapes::kRecord), c.want_record);
    }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
    std::string body = "{\"remote\":";
    AppendJsonString(body, "a\"b<", JsonEscapes::kKeyQuery);
    body += "}";
    EXPECT_EQ(body, R"({"remote":"a\"b\u003c"})");
    EXPECT_EQ(body.size(), 23u);
}

TEST(JsonErrorBody, IsCompactWithRecordEscapes) {
    const std::vector<EscapeCase> cases = {
        {"plain", "api authentication failure [Vorlan Proxy]",
         R"({"error":"api authentication failure [Vorlan Proxy]"})"},
        {"empty", "", R"({"error":""})"},
        {"escapes", "bad <\b>\xFF\n", R"({"error":"bad \u003c\u0008\u003e\ufffd\n"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonErrorBody(c.input), c.want);
    }
}

struct DecodeCase {
    std::string_view name;
    std::string line;
    bool ok;
    std::string want; // the key text after decoding, when ok
};

// Decodes as the key line record does: one field "public_key", empty at the start.
TEST(DecodeObjectLine, KeyRecordTable) {
    // Names are compared after unescaping and without regard to case. A name that holds an invalid
    // byte no longer equals public_key. When a member repeats, the last string wins, and a null
    // neither sets nor clears the field. Value escapes decode to UTF-8. A valid surrogate pair
    // becomes one four-byte character, and any lone surrogate becomes U+FFFD. The failing rows
    // include: any top-level value except an object or null, a byte-order mark, trailing text, a
    // non-string value for the field even after a good one, a raw control byte in any string, and
    // each syntax slip listed.
    const std::vector<DecodeCase> cases = {
        {"exact name", R"({"public_key":"ssh-ed25519 AAAA c"})", true, "ssh-ed25519 AAAA c"},
        {"upper-case name", R"({"PUBLIC_KEY":"k"})", true, "k"},
        {"mixed-case name", R"({"Public_Key":"k"})", true, "k"},
        {"escaped name", R"({"public\u005fkey":"k"})", true, "k"},
        {"name with an invalid byte does not match", "{\"public_key\xFF\":\"k\"}", true, ""},
        {"later duplicate wins", R"({"public_key":"a","public_key":"b"})", true, "b"},
        {"later cased duplicate wins", R"({"public_key":"a","PUBLIC_KEY":"b"})", true, "b"},
        {"later exact duplicate wins", R"({"PUBLIC_KEY":"a","public_key":"b"})", true, "b"},
        {"null member leaves the field", R"({"public_key":null})", true, ""},
        {"null after a value keeps it", R"({"public_key":"a","public_key":null})", true, "a"},
        {"empty object", "{}", true, ""},
        {"other members of any type ignored",
         R"({"n":-0.5e+10,"big":1e999,"t":true,"f":false,"z":null,"s":"\ud800",)"
         R"("a":[1,"x",{"b":[]}],"o":{"public_key":1},"public_key":"k"})",
         true, "k"},
        {"white space around and inside", " \t{ \"public_key\" :\t\"k\" ,\"x\" : [ ] }\r", true,
         "k"},
        {"top-level null", "null", true, ""},
        {"top-level null with blanks", "\t null \r", true, ""},
        {"escapes", R"({"public_key":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC"})", true,
         "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", R"({"public_key":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
        {"lone high surrogate", R"({"public_key":"\ud800x"})", true, std::string(kFffd) + "x"},
        {"lone low surrogate", R"({"public_key":"\udc00"})", true, std::string(kFffd)},
        {"high surrogate before another escape", R"({"public_key":"\ud800\u0041"})", true,
         std::string(kFffd) + "A"},
        {"two high surrogates then a low one", R"({"public_key":"\ud800\ud800\udc00"})", true,
         std::string(kFffd) + "\xF0\x90\x80\x80"},
        {"escaped NUL", R"({"public_key":"a\u0000b"})", true, "a\0b"s},
        {"raw non-ascii and DEL kept", "{\"public_key\":\"\xC3\xA9\xF0\x9F\x98\x80\x7f\"}", true,
         "\xC3\xA9\xF0\x9F\x98\x80\x7f"},
        {"invalid byte",
         "{\"public_key\":\"a\xFF"
         "b\"}",
         true, "a" + std::string(kFffd) + "b"},
        {"truncated sequence",
         "{\"public_key\":\"\xE2\x82"
         "A\"}",
         true, std::string(kFffd) + std::string(kFffd) + "A"},
        {"encoded surrogate", "{\"public_key\":\"\xED\xA0\x80\"}", true,
         std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},

        {"empty line", "", false, ""},
        {"blank line", " \t ", false, ""},
        {"lone carriage return", "\r", false, ""},
        {"byte-order mark", "\xEF\xBB\xBF{}", false, ""},
        {"trailing garbage", "{}x", false, ""},
        {"two values", "{} {}", false, ""},
        {"extra closing brace", "{}}", false, ""},
        {"null followed by garbage", "nullx", false, ""},
        {"two nulls", "null null", false, ""},
        {"top-level string", R"("k")", false, ""},
        {"top-level number", "1", false, ""},
        {"top-level boolean", "true", false, ""},
        {"top-level array", R"([{"public_key":"k"}])", false, ""},
        {"top-level Null", "Null", false, ""},
        {"number for the key", R"({"public_key":1})", false, ""},
        {"boolean for the key", R"({"PUBLIC_KEY":true})", false, ""},
        {"object for the key", R"({"public_key":{}})", false, ""},
        {"array for the key", R"({"public_key":["k"]})", false, ""},
        {"wrong type after a good value", R"({"public_key":"k","Public_Key":2})", false, ""},
        {"raw tab in the value", "{\"public_key\":\"a\tb\"}", false, ""},
        {"raw control byte in an ignored value", "{\"x\":\"\x01\"}", false, ""},
        {"unknown escape", R"({"public_key":"\x41"})", false, ""},
        {"short unicode escape", R"({"public_key":"\u12"})", false, ""},
        {"non-hex unicode escape", R"({"public_key":"\u12g4"})", false, ""},
        {"unterminated string", R"({"public_key":"k)", false, ""},
        {"unterminated object", R"({"public_key":"k")", false, ""},
        {"unterminated after comma", R"({"public_key":"k",)", false, ""},
        {"trailing comma", R"({"public_key":"k",})", false, ""},
        {"leading comma", R"({,"public_key":"k"})", false, ""},
        {"missing colon", R"({"public_key" "k"})", false, ""},
        {"missing comma", R"({"a":1 "public_key":"k"})", false, ""},
        {"single quotes", R"({'public_key':'k'})", false, ""},
        {"unquoted name", R"({public_key:"k"})", false, ""},
        {"mismatched bracket", R"({"a":[1}})", false, ""},
        {"mismatched brace", R"({"a":{"b":1]})", false, ""},
        {"array trailing comma", R"({"a":[1,]})", false, ""},
        {"array missing comma", R"({"a":[1 2]})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key;
        // The field array is rebuilt for each row, so key starts empty and a value left over from
        // an earlier row cannot hide a failure.
        const JsonField fields[] = {{"public_key", &key}};
        const auto result = DecodeObjectLine(c.line, fields);
        // On failure the error's message is added to the output, so the parser's reason shows next
        // to the row name.
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message);
        if (c.ok) {
            EXPECT_EQ(key, c.want);
        } else {
            // Shows that targets are written only after the whole line has parsed. In the "wrong
            // type after a good value" row, the earlier "k" must not remain.
            EXPECT_EQ(key, "") << "a failed decode must not fill the field";
        }
    }
}

// Ignored members are syntax-checked as strictly as the rest, but never converted.
TEST(DecodeObjectLine, IgnoredValuesFollowTheGrammar) {
    struct Case {
        std::string_view value;
        bool ok;
    };
    // Each value sits in member "x" ahead of a valid public_key, so only the value's syntax
    // decides the result. Numbers follow the JSON grammar: no leading zero, no bare or trailing
    // dot, no plus sign, and an exponent needs digits. Huge or very long numbers pass because
    // ignored values are never converted. Literals must be complete and lower-case.
    const std::vector<Case> cases = {
        {"0", true},
        {"-0", true},
        {"1.5", true},
        {"-0.0e-0", true},
        {"1E+2", true},
        {"1e999", true},
        {"123456789012345678901234567890", true},
        {R"("")", true},
        {"[[]]", true},
        {R"({"a":{}})", true},
        {"false", true},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"-", false},
        {"+1", false},
        {"1e", false},
        {"1e+", false},
        {"0x1", false},
        {"-01", false},
        {"NaN", false},
        {"Infinity", false},
        {"tru", false},
        {"nul", false},
        {"True", false},
        {"NULL", false},
        {"", false},
        {"[", false},
        {R"({"a"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string key;
        const JsonField fields[] = {{"public_key", &key}};
        // For example, the value "01" gives the line {"x":01,"public_key":"k"}, which must fail.
        const std::string line = "{\"x\":" + std::string(c.value) + ",\"public_key\":\"k\"}";
        EXPECT_EQ(DecodeObjectLine(line, fields).has_value(), c.ok);
    }
}

// An exact name match goes to its own field, so "KEY" fills upper. "Key" matches neither field
// exactly and ends up in lower, leaving upper at "x".
TEST(DecodeObjectLine, ExactMatchIsPreferredOverCaseInsensitive) {
    std::string lower;
    std::string upper;
    const JsonField fields[] = {{"key", &lower}, {"KEY", &upper}};
    ASSERT_TRUE(DecodeObjectLine(R"({"KEY":"x","Key":"y"})", fields));
    EXPECT_EQ(upper, "x");
    EXPECT_EQ(lower, "y");
}

// The raw 0xFF in the name is replaced with U+FFFD before comparing, so a field whose name holds
// that character is the one that matches.
TEST(DecodeObjectLine, NamesAreSanitisedBeforeMatching) {
    std::string value;
    const std::string key = "k" + std::string(kFffd);
    const JsonField fields[] = {{key, &value}};
    ASSERT_TRUE(DecodeObjectLine("{\"k\xFF\":\"v\"}", fields));
    EXPECT_EQ(value, "v");
}

// The key command decodes each line twice, once per record; each ignores the other's member.
TEST(DecodeObjectLine, EachRecordIgnoresTheOthersMember) {
    // For the error record, "error" holds a number, so that decode fails. For the key record,
    // "error" is only syntax-checked, so that decode passes.
    const std::string line = R"({"public_key":"k","error":5})";
    std::string error;
    const JsonField error_fields[] = {{"error", &error}};
    EXPECT_FALSE(DecodeObjectLine(line, error_fields));
    std::string key;
    const JsonField key_fields[] = {{"public_key", &key}};
    ASSERT_TRUE(DecodeObjectLine(line, key_fields));
    EXPECT_EQ(key, "k");
}

// The last call shows that a value decoded before a later syntax error (the 01) is not written, so
// key still holds "old".
TEST(DecodeObjectLine, NullAndFailureKeepWhatTheTargetHeld) {
    std::string key = "old";
    const JsonField fields[] = {{"public_key", &key}};
    ASSERT_TRUE(DecodeObjectLine(R"({"public_key":null})", fields));
    EXPECT_EQ(key, "old");
    ASSERT_TRUE(DecodeObjectLine("null", fields));
    EXPECT_EQ(key, "old");
    EXPECT_FALSE(DecodeObjectLine(R"({"public_key":"new","x":01})", fields));
    EXPECT_EQ(key, "old");
}

// Builds depth copies of open, then inner, then depth copies of close; for example, nested(2, "[",
// "", "]") is "[[]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
        out += open;
    }
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) {
        out += close;
    }
    return out;
}

TEST(DecodeObjectLine, DeepNestingInAnIgnoredMemberFailsCleanly) {
    struct Case {
        std::string_view name;
        std::string value;
        bool ok;
    };
    // The top-level object is the first level, so the member can hold one level fewer.
    const std::size_t limit = kMaxJsonNestingDepth;
    // limit - 1 levels in the member plus the top-level object make exactly limit levels, which
    // passes, and one more fails. Each 100000-deep case, whether closed, unclosed or built from
    // objects, must come back as a failed decode.
    const std::vector<Case> cases = {
        {"arrays up to the limit", nested(limit - 1, "[", "", "]"), true},
        {"arrays past the limit", nested(limit, "[", "", "]"), false},
        {"100000 closed arrays", nested(100000, "[", "1", "]"), false},
        {"100000 unclosed arrays", std::string(100000, '['), false},
        {"100000 objects", nested(100000, R"({"a":)", "1", "}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key;
        const JsonField fields[] = {{"public_key", &key}};
        // The value is wrapped as member "x" ahead of a valid public_key, so only the nesting
        // depth decides the result.
        const std::string line = "{\"x\":" + c.value + ",\"public_key\":\"k\"}";
        EXPECT_EQ(DecodeObjectLine(line, fields).has_value(), c.ok);
    }
}

} // namespace
} // namespace vorlan::base
