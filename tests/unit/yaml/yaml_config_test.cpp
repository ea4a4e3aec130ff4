/*
 * Tests the schema-driven YAML loader. Each test goes through load, which points a schema at the
 * fields of a fresh Record under two sections, core and proxy, reads a document, and returns the
 * filled record together with the failure kind and detail. The cases cover how scalars become
 * text, 64-bit integers and booleans; lists of texts; which document shapes are accepted; the
 * later-wins and error rules for repeated keys; anchors and aliases; limits against deep nesting,
 * alias expansion and large node counts; and the byte entry point. A failed load can still fill
 * the fields it read, so many tests check values next to the failure kind.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/yaml_config.hpp"

namespace vorlan::base {

// Readable failure kinds in assertion output.
void PrintTo(YamlFailure kind, std::ostream* out) {
    // gtest finds this overload by argument-dependent lookup, so it must sit in the enum's
    // namespace and outside the anonymous one. A value outside the five names prints nothing.
    switch (kind) {
    case YamlFailure::kNoDocument:
        *out << "kNoDocument";
        return;
    case YamlFailure::kNullDocument:
        *out << "kNullDocument";
        return;
    case YamlFailure::kMalformed:
        *out << "kMalformed";
        return;
    case YamlFailure::kTypeError:
        *out << "kTypeError";
        return;
    case YamlFailure::kDuplicateKey:
        *out << "kDuplicateKey";
        return;
    }
}

namespace {

using namespace std::string_literals;

// These are the ends of the int64 range, used for the boundary cases of integer parsing.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// A small record with fields of every kind in two sections.
struct Record {
    // The schema in load binds address, runas, timeout, tls and proxies under core, and listen
    // under proxy. Their defaults show whether a key was read at all.
    std::string address;
    std::string runas;
    std::int64_t timeout = 0;
    bool tls = false;
    std::vector<std::string> proxies;
    std::string listen;
};

struct Loaded {
    Record record;
    std::optional<YamlFailure> failure; // nullopt on success
    // detail is the loader's message on failure and stays empty on success.
    std::string detail;
};

Loaded load(std::string_view yaml, YamlDuplicateKeys duplicates = YamlDuplicateKeys::kLaterWins) {
    Loaded out;
    Record& r = out.record;
    // connection_timeout fills timeout and http_tls fills tls. Any key not listed here has no
    // field and is skipped.
    const YamlSchema schema{{
        {"core",
         {{"address", &r.address},
          {"runas", &r.runas},
          {"connection_timeout", &r.timeout},
          {"http_tls", &r.tls},
          {"trusted_proxies", &r.proxies}}},
        {"proxy", {{"http_listen", &r.listen}}},
    }};
    const YamlResult result = LoadYamlConfig(yaml, schema, YamlReadRules{duplicates});
    // On failure the record is still returned, with whatever the loader wrote before it failed.
    if (!result) {
        out.failure = result.error().kind;
        out.detail = result.error().detail;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Text fields

TEST(YamlConfigText, TakesEveryScalarAsWritten) {
    struct Case {
        const char* name;
        std::string value; // written after "core:\n  address: "
        std::string want;
    };
    // Text keeps the scalar's spelling: numbers, floats and boolean words are not normalised.
    // Quotes, escapes and block styles are resolved, and tilde, null, Null, NULL and nothing all
    // become empty text. The s suffix on the NUL case makes a std::string that includes the NUL,
    // which a plain literal would cut off.
    const std::vector<Case> cases = {
        {"plain", "https://api.example:8443", "https://api.example:8443"},
        {"number keeps its digits", "0010", "0010"},
        {"float keeps its spelling", "1.50", "1.50"},
        {"boolean word", "yes", "yes"},
        {"single quoted with escaped quote", "'it''s'", "it's"},
        {"double quoted escapes", R"("a\tb\x41")", "a\tbA"},
        {"double quoted NUL is kept", R"("a\0b")", "a\0b"s},
        {"blanks inside quotes are kept", "'  '", "  "},
        {"trailing comment is not part of it", "abc # note", "abc"},
        {"null tilde", "~", ""},
        {"null word", "null", ""},
        {"Null word", "Null", ""},
        {"NULL word", "NULL", ""},
        {"nothing at all", "", ""},
        {"odd-case null is text", "nULL", "nULL"},
        {"quoted tilde is text", "'~'", "~"},
        {"quoted null is text", "\"null\"", "null"},
        {"tagged null word is text", "!!str null", "null"},
        {"literal block", "|\n    one\n    two\n", "one\ntwo\n"},
        {"folded block", ">-\n    one\n    two\n", "one two"},
        {"multi-byte UTF-8", "\"gr\xc3\xbc\xc3\x9f\"", "gr\xc3\xbc\xc3\x9f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load("core:\n  address: " + c.value + "\n");
        ASSERT_FALSE(got.failure) << got.detail;
        EXPECT_EQ(got.record.address, c.want);
    }
}

TEST(YamlConfigText, CollectionWhereTextExpectedIsTypeError) {
    // A flow mapping, a flow sequence and a block sequence each stand where text is expected.
    for (const char* value : {"{a: 1}", "[a, b]", "\n    - a"}) {
        SCOPED_TRACE(value);
        const Loaded got = load("core:\n  address: "s + value + "\n  runas: svc\n");
        EXPECT_EQ(got.failure, YamlFailure::kTypeError);
        // detail names the field as section.key.
        EXPECT_NE(got.detail.find("core.address"), std::string::npos) << got.detail;
        // The other keys were still read.
        EXPECT_EQ(got.record.runas, "svc");
    }
}

// ---------------------------------------------------------------------------------------------
// Integer fields

TEST(YamlConfigInteger, ParsesYamlIntegersAndCutsFractions) {
    struct Case {
        const char* name;
        const char* value;
        std::optional<std::int64_t> want; // nullopt: type error
    };
    // Prefixes 0x, 0o, 0b and a leading zero pick the base, and underscores may sit between
    // digits. Fractions and exponents are cut toward zero: 2.9 gives 2, -2.9 gives -2, and 2500e-3
    // gives 2. Null and empty give 0. Values past the int64 range, quoted or text-tagged scalars,
    // a capital prefix, infinities, NaN and sexagesimal are type errors.
    const std::vector<Case> cases = {
        {"decimal", "30", 30},
        {"plus sign", "+7", 7},
        {"negative", "-12", -12},
        {"zero", "0", 0},
        {"minus zero", "-0", 0},
        {"hexadecimal", "0x1F", 31},
        {"negative hexadecimal", "-0x10", -16},
        {"0o octal", "0o17", 15},
        {"leading-zero octal", "017", 15},
        {"binary", "0b101", 5},
        {"underscores between digits", "1_000_000", 1000000},
        {"repeated underscores", "1__0", 10},
        {"underscores in hexadecimal", "0xff_ff", 65535},
        {"int64 max", "9223372036854775807", kInt64Max},
        {"int64 min", "-9223372036854775808", kInt64Min},
        {"int64 min in hexadecimal", "-0x8000000000000000", kInt64Min},
        {"fraction cut", "2.9", 2},
        {"negative fraction cut toward zero", "-2.9", -2},
        {"fraction without whole part", ".5", 0},
        {"negative fraction below one", "-0.5", 0},
        {"fraction with exponent", "1.5e3", 1500},
        {"exponent without point", "1e3", 1000},
        {"negative exponent", "2500e-3", 2},
        {"point without fraction", "7.", 7},
        {"many nines are not rounded up", "2.99999999999999999999", 2},
        {"fraction just below int64 max", "9223372036854775807.9", kInt64Max},
        {"tiny exponent", "1e-999", 0},
        {"integer tag", "!!int 42", 42},
        {"float tag", "!!float 4.5", 4},
        {"null", "~", 0},
        {"empty", "", 0},
        {"one past int64 max", "9223372036854775808", std::nullopt},
        {"one past int64 min", "-9223372036854775809", std::nullopt},
        {"uint64 max in hexadecimal", "0xffffffffffffffff", std::nullopt},
        {"huge exponent", "1e999", std::nullopt},
        {"fraction past int64 max", "9223372036854775808.5", std::nullopt},
        {"eight in octal", "08", std::nullopt},
        {"leading underscore after prefix", "0x_1", std::nullopt},
        {"trailing underscore", "1_", std::nullopt},
        {"prefix alone", "0x", std::nullopt},
        {"capital prefix", "0X1", std::nullopt},
        {"sign alone", "+", std::nullopt},
        {"point alone", ".", std::nullopt},
        {"exponent without digits", "1e", std::nullopt},
        {"double quoted number", "\"5\"", std::nullopt},
        {"single quoted number", "'5'", std::nullopt},
        {"string tag", "!!str 5", std::nullopt},
        {"word", "abc", std::nullopt},
        {"boolean word", "true", std::nullopt},
        {"infinity", ".inf", std::nullopt},
        {"negative infinity", "-.inf", std::nullopt},
        {"not a number", ".nan", std::nullopt},
        {"sexagesimal", "190:20:30", std::nullopt},
        {"digits then word", "10s", std::nullopt},
        {"mapping", "{a: 1}", std::nullopt},
        {"sequence", "[1]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load("core:\n  connection_timeout: "s + c.value + "\n");
        // A want of nullopt means a type error is expected instead of a value.
        if (c.want) {
            ASSERT_FALSE(got.failure) << got.detail;
            EXPECT_EQ(got.record.timeout, *c.want);
        } else {
            EXPECT_EQ(got.failure, YamlFailure::kTypeError);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Boolean fields

TEST(YamlConfigBoolean, AcceptsOnlyThePlainYaml11Words) {
    // These 22 words, in lower, capitalised or upper case, are the only ones the test accepts.
    const std::vector<std::string> truths = {"y",  "Y",  "yes",  "Yes",  "YES", "on",
                                             "On", "ON", "true", "True", "TRUE"};
    const std::vector<std::string> falsehoods = {"n",   "N",   "no",    "No",    "NO",   "off",
                                                 "Off", "OFF", "false", "False", "FALSE"};
    // Each word list is paired with the value it must produce.
    for (const auto& [words, want] : {std::pair{truths, true}, std::pair{falsehoods, false}}) {
        for (const std::string& word : words) {
            SCOPED_TRACE(word);
            // Start from the opposite value so that a silent no-op shows.
            const Loaded got = load("core:\n  http_tls: " + std::string(want ? "no" : "yes") +
                                    "\n  http_tls: " + word + "\n");
            ASSERT_FALSE(got.failure) << got.detail;
            EXPECT_EQ(got.record.tls, want);
        }
    }
    // A null value after yes sets the field back to false.
    for (const char* null_form : {"~", "null", ""}) {
        SCOPED_TRACE(null_form);
        const Loaded got = load("core:\n  http_tls: yes\n  http_tls: "s + null_form + "\n");
        ASSERT_FALSE(got.failure) << got.detail;
        EXPECT_FALSE(got.record.tls);
    }
    // Quoted or text-tagged words, digits, mixed case, other words and sequences are type errors.
    for (const char* bad :
         {"\"true\"", "'yes'", "1", "0", "tRUE", "yES", "enabled", "!!str true", "[true]"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(load("core:\n  http_tls: "s + bad + "\n").failure, YamlFailure::kTypeError);
    }
}

// ---------------------------------------------------------------------------------------------
// List fields

TEST(YamlConfigList, ReadsASequenceOfScalarsAsTexts) {
    struct Case {
        const char* name;
        const char* value;                            // written after "core:\n  trusted_proxies: "
        std::optional<std::vector<std::string>> want; // nullopt: type error
    };
    // Items stay as written, so 0x10 stays "0x10" and yes stays "yes". A null item becomes empty
    // text, and a null or missing value gives an empty list. A scalar, a mapping, a nested
    // sequence or a mapping item is a type error.
    const std::vector<Case> cases = {
        {"block sequence", "\n    - 10.0.0.1\n    - '::1'\n", {{"10.0.0.1", "::1"}}},
        {"flow sequence keeps numbers as written",
         "[1, 0x10, yes, \"q\"]",
         {{"1", "0x10", "yes", "q"}}},
        {"null item is empty text", "[a, ~]", {{"a", ""}}},
        {"empty sequence", "[]", {{}}},
        {"null", "~", {{}}},
        {"nothing", "", {{}}},
        {"scalar", "10.0.0.1", std::nullopt},
        {"mapping", "{a: b}", std::nullopt},
        {"nested sequence", "[a, [b]]", std::nullopt},
        {"mapping item", "\n    - a: b\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load("core:\n  trusted_proxies: "s + c.value + "\n");
        if (c.want) {
            ASSERT_FALSE(got.failure) << got.detail;
            EXPECT_EQ(got.record.proxies, *c.want);
        } else {
            EXPECT_EQ(got.failure, YamlFailure::kTypeError);
        }
    }
    // A list that is never mentioned stays empty.
    EXPECT_TRUE(load("core:\n  address: a\n").record.proxies.empty());
    // A repeated list is replaced, not appended to.
    EXPECT_EQ(load("core:\n  trusted_proxies: [a, b]\n  trusted_proxies: [c]\n").record.proxies,
              std::vector<std::string>{"c"});
}

// ---------------------------------------------------------------------------------------------
// Shape of the document

TEST(YamlConfigShape, MatchesKeysExactlyAndChecksSectionShapes) {
    struct Case {
        const char* name;
        const char* yaml;
        std::optional<YamlFailure> want;
        std::string want_address;
    };
    // Keys match exactly once quotes are removed, so case or a trailing blank makes a key unknown.
    // Unknown keys and sections of any shape are skipped, and null or empty sections leave fields
    // untouched. A known section or a top level that is a scalar or a sequence is a type error. A
    // bad section still lets the others be read, as the last case shows with address a.
    const std::vector<Case> cases = {
        {"both sections", "core:\n  address: a\nproxy:\n  http_listen: ':80'\n", std::nullopt, "a"},
        {"flow style", "{core: {address: a}}", std::nullopt, "a"},
        {"quoted keys are the same keys", "\"core\":\n  'address': a\n", std::nullopt, "a"},
        {"capitalised section is unknown", "Core:\n  address: a\n", std::nullopt, ""},
        {"capitalised field is unknown", "core:\n  Address: a\n", std::nullopt, ""},
        {"key with trailing blank in quotes is unknown", "core:\n  'address ': a\n", std::nullopt,
         ""},
        {"unknown keys at every level",
         "extra: [1, {x: y}]\ncore:\n  other: {deep: [1]}\n  address: a\n", std::nullopt, "a"},
        {"non-scalar keys are ignored", "? [core]\n: {address: b}\ncore: {address: a}\n",
         std::nullopt, "a"},
        {"null section", "core: ~\nproxy:\n  http_listen: x\n", std::nullopt, ""},
        {"empty section", "core:\nproxy:\n  http_listen: x\n", std::nullopt, ""},
        {"empty mapping section", "core: {}\n", std::nullopt, ""},
        {"empty top-level mapping", "{}", std::nullopt, ""},
        {"unknown section may be anything", "other: 5\ncore: {address: a}\n", std::nullopt, "a"},
        {"section is a scalar", "core: 5\n", YamlFailure::kTypeError, ""},
        {"section is a quoted empty text", "core: ''\n", YamlFailure::kTypeError, ""},
        {"section is a sequence", "core:\n  - address: a\n", YamlFailure::kTypeError, ""},
        {"top level is a scalar", "hello\n", YamlFailure::kTypeError, ""},
        {"top level is a quoted tilde", "'~'\n", YamlFailure::kTypeError, ""},
        {"top level is a sequence", "- core\n", YamlFailure::kTypeError, ""},
        {"bad section does not stop the others", "proxy: [x]\ncore: {address: a}\n",
         YamlFailure::kTypeError, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load(c.yaml);
        EXPECT_EQ(got.failure, c.want) << got.detail;
        EXPECT_EQ(got.record.address, c.want_address);
    }
}

TEST(YamlConfigShape, TellsOutcomesApart) {
    struct Case {
        const char* name;
        std::string yaml;
        YamlFailure want;
    };
    // No document at all, meaning empty text or only blanks and comments, is kNoDocument. A
    // document that is null is kNullDocument. Syntax errors, invalid UTF-8, a NUL byte, and
    // undefined or forward aliases are kMalformed.
    const std::vector<Case> cases = {
        {"empty file", "", YamlFailure::kNoDocument},
        {"blank lines and comments", "\n  \n# only a comment\n\n", YamlFailure::kNoDocument},
        {"document marker alone", "---\n", YamlFailure::kNullDocument},
        {"marker with comment", "# c\n---\n# c\n", YamlFailure::kNullDocument},
        {"tilde", "~\n", YamlFailure::kNullDocument},
        {"null word", "null", YamlFailure::kNullDocument},
        {"marker and null", "--- NULL\n...\n", YamlFailure::kNullDocument},
        {"unterminated quote", "core:\n  address: 'x\n", YamlFailure::kMalformed},
        {"sequence then mapping", "- a\nb: 1\n", YamlFailure::kMalformed},
        {"tab indentation", "core:\n\taddress: a\n", YamlFailure::kMalformed},
        {"mapping in a plain value", "core: address: a\n", YamlFailure::kMalformed},
        {"unclosed flow", "core: {address: a\n", YamlFailure::kMalformed},
        {"invalid UTF-8", "core:\n  address: \xff\xfe\x41\n", YamlFailure::kMalformed},
        {"NUL byte in the file", "core:\n  address: a\0b\n"s, YamlFailure::kMalformed},
        {"undefined alias", "core:\n  address: *nope\n", YamlFailure::kMalformed},
        {"alias before its anchor", "core:\n  runas: *a\n  address: &a x\n",
         YamlFailure::kMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load(c.yaml);
        EXPECT_EQ(got.failure, c.want) << got.detail;
        // Every failure carries a non-empty detail.
        EXPECT_FALSE(got.detail.empty());
    }
}

TEST(YamlConfigShape, ReadsOnlyTheFirstDocument) {
    // Each tail would fail or change the result if it were read: bad syntax, a second address, a
    // bad directive, an undefined alias or a repeated key.
    const std::vector<std::string> tails = {
        "---\n[bad",
        "--- [bad",
        "---\ncore:\n  address: second\n",
        "...\n--- 'unterminated",
        "---\n\tbad: tab\n",
        "...\n%BAD directive\n---\n",
        "--- *undefined\n",
        "---\na: 1\na: 2\n",
    };
    for (const std::string& tail : tails) {
        SCOPED_TRACE(tail);
        for (const YamlDuplicateKeys rule :
             {YamlDuplicateKeys::kLaterWins, YamlDuplicateKeys::kError}) {
            const Loaded got = load("core:\n  address: first\n" + tail, rule);
            ASSERT_FALSE(got.failure) << got.detail;
            EXPECT_EQ(got.record.address, "first");
        }
    }
    // An explicit first document after a comment-only prologue.
    const Loaded got = load("# settings\n---\ncore: {address: a}\n---\ncore: {address: b}\n");
    ASSERT_FALSE(got.failure) << got.detail;
    EXPECT_EQ(got.record.address, "a");
}

// ---------------------------------------------------------------------------------------------
// Duplicate keys

TEST(YamlConfigDuplicates, LaterWinsOrFailsBySetting) {
    struct Case {
        const char* name;
        const char* yaml;
        std::string want_address; // under later-wins
        std::string want_runas;
        bool duplicate; // fails under the error setting
    };
    // Under later-wins, a repeated field takes the last value and a null repeat clears it. A
    // repeated section is merged key by key, and a null repeat of a section keeps the first. Under
    // the error rule, a repeat in any mapping fails, even in ignored mappings or inside lists. The
    // same key in different mappings, or a key's text used as a value, does not fail.
    const std::vector<Case> cases = {
        {"repeated field", "core:\n  address: one\n  address: two\n", "two", "", true},
        {"repeated field set to null", "core:\n  address: one\n  address:\n", "", "", true},
        {"repeated section merges key by key",
         "core:\n  address: one\n  runas: svc\ncore:\n  address: two\n", "two", "svc", true},
        {"repeated section that is null keeps the first", "core:\n  address: one\ncore: ~\n", "one",
         "", true},
        {"quoted and plain spelling are the same key", "core: {address: one, 'address': two}",
         "two", "", true},
        {"repeat in an ignored mapping", "other: {x: 1, x: 2}\ncore: {address: a}\n", "a", "",
         true},
        {"repeat in a mapping inside a list", "other:\n  - {x: 1, x: 2}\ncore: {address: a}\n", "a",
         "", true},
        {"repeated unknown section", "other: 1\nother: 2\ncore: {address: a}\n", "a", "", true},
        {"same key in different mappings", "core: {address: a, x: 1}\nproxy: {x: 2, address: b}\n",
         "a", "", false},
        {"same text as key and value", "core: {address: address, runas: address}\n", "address",
         "address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded later = load(c.yaml, YamlDuplicateKeys::kLaterWins);
        ASSERT_FALSE(later.failure) << later.detail;
        EXPECT_EQ(later.record.address, c.want_address);
        EXPECT_EQ(later.record.runas, c.want_runas);

        // The same document is loaded again under the error rule.
        const Loaded strict = load(c.yaml, YamlDuplicateKeys::kError);
        if (c.duplicate) {
            EXPECT_EQ(strict.failure, YamlFailure::kDuplicateKey) << strict.detail;
        } else {
            EXPECT_FALSE(strict.failure) << strict.detail;
        }
    }
}

TEST(YamlConfigDuplicates, MalformedYamlOutranksARepeatedKey) {
    // The repeated address comes before the unclosed flow, yet the syntax error is what gets
    // reported.
    EXPECT_EQ(load("core: {address: a, address: b}\nproxy: [", YamlDuplicateKeys::kError).failure,
              YamlFailure::kMalformed);
}

// ---------------------------------------------------------------------------------------------
// Anchors and aliases

TEST(YamlConfigAliases, ResolvesAnchorsInDocumentOrder) {
    struct Case {
        const char* name;
        const char* yaml;
        std::string want_address;
        std::string want_runas;
    };
    // An alias takes the value of the latest anchor of that name defined before it. An alias can
    // stand for a whole section or for a key, and the merge key << gets no special meaning.
    const std::vector<Case> cases = {
        {"scalar alias", "core:\n  address: &a shared\n  runas: *a\n", "shared", "shared"},
        {"section alias", "base: &b {address: x, runas: y}\ncore: *b\n", "x", "y"},
        {"key alias", "names:\n  - &k address\ncore:\n  *k : v\n", "v", ""},
        {"redefined anchor takes the latest", "a: &x one\nb: &x two\ncore: {address: *x}\n", "two",
         ""},
        {"anchor on a quoted scalar", "core: {address: &q 'x y', runas: *q}\n", "x y", "x y"},
        {"merge key is an ordinary unknown key", "base: &b {address: x}\ncore:\n  <<: *b\n", "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load(c.yaml);
        ASSERT_FALSE(got.failure) << got.detail;
        EXPECT_EQ(got.record.address, c.want_address);
        EXPECT_EQ(got.record.runas, c.want_runas);
    }
    // A collection cannot refer to itself: its anchor is not defined until it is complete.
    EXPECT_EQ(load("core: &c {address: a, runas: *c}\n").failure, YamlFailure::kMalformed);
    // An aliased value keeps its type rules.
    const Loaded typed = load("n: &n 0x10\nb: &b 'yes'\ncore:\n  connection_timeout: *n\n");
    ASSERT_FALSE(typed.failure) << typed.detail;
    EXPECT_EQ(typed.record.timeout, 16);
    EXPECT_EQ(load("b: &b 'yes'\ncore:\n  http_tls: *b\n").failure, YamlFailure::kTypeError);
}

// ---------------------------------------------------------------------------------------------
// Hostile input

class YamlConfigLimits : public ::testing::Test {
protected:
    // Runs a load and checks it is refused as malformed without taking long.
    static void expectRejectedQuickly(const std::string& yaml) {
        const auto start = std::chrono::steady_clock::now();
        const Loaded got = load(yaml);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got.failure, YamlFailure::kMalformed) << got.detail;
        // The 5 s bound means a loader that expands or recurses without limit fails on time as
        // well as on result.
        EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
};

TEST_F(YamlConfigLimits, DeepNestingIsRefused) {
    // A million unclosed brackets must be refused within the time bound.
    expectRejectedQuickly("core: " + std::string(1'000'000, '['));
    expectRejectedQuickly("core: " + std::string(100'000, '{') + "a: 1" +
                          std::string(100'000, '}'));
    std::string block = "x:\n";
    // The block sequence nests 199 levels deep, with each line indented one space further than the
    // last.
    for (int depth = 1; depth < 200; ++depth) {
        block += std::string(static_cast<std::size_t>(depth), ' ') + "- \n";
    }
    expectRejectedQuickly(block);

    // Real nesting well inside the bound still loads.
    const Loaded fine =
        load("other: " + std::string(40, '[') + std::string(40, ']') + "\ncore: {address: a}\n");
    ASSERT_FALSE(fine.failure) << fine.detail;
    EXPECT_EQ(fine.record.address, "a");
}

TEST_F(YamlConfigLimits, AliasBombIsRefused) {
    // Each level doubles ten times over: 10^9 nodes once expanded.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= 9; ++level) {
        const std::string prev = "*a" + std::to_string(level - 1);
        // a0 holds ten scalars, and each later level lists ten aliases of the level before, so the
        // expanded size grows tenfold per level.
        bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) {
            bomb += (i == 0 ? "" : ", ") + prev;
        }
        bomb += "]\n";
    }
    expectRejectedQuickly(bomb + "core: {address: *a9}\n");
    // The bomb is refused even where no field would ever look at it.
    expectRejectedQuickly(bomb);

    // A modest amount of reuse is fine.
    const Loaded fine = load("a: &a [x, x]\nb: [*a, *a, *a]\ncore: {address: ok}\n");
    ASSERT_FALSE(fine.failure) << fine.detail;
    EXPECT_EQ(fine.record.address, "ok");
}

TEST_F(YamlConfigLimits, ManyFlatNodesAreRefused) {
    // A single flat sequence of 200,000 items under an unknown key is refused as well, so the
    // limit applies even with no nesting and no aliases.
    std::string yaml = "other: [";
    for (int i = 0; i < 200'000; ++i) {
        yaml += "1,";
    }
    expectRejectedQuickly(yaml + "]\n");
}

// ---------------------------------------------------------------------------------------------
// Entry points

TEST(YamlConfigBytes, ByteEntryPointReadsTheSame) {
    const std::string text = "\xef\xbb\xbf" // byte order mark
                             "core:\n  address: a\n  connection_timeout: 9\n";
    std::string address;
    std::int64_t timeout = 0;
    // This schema has only the core section and two fields, and the default read rules apply.
    const YamlSchema schema{{{"core", {{"address", &address}, {"connection_timeout", &timeout}}}}};
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // The span overload reads raw bytes, and the leading byte order mark does not stop the fields
    // from loading.
    const YamlResult result = LoadYamlConfig(std::span<const std::uint8_t>(bytes), schema);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(address, "a");
    EXPECT_EQ(timeout, 9);

    // An empty span gives kNoDocument, the same as empty text.
    const YamlResult empty = LoadYamlConfig(std::span<const std::uint8_t>(), schema);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, YamlFailure::kNoDocument);
}

} // namespace
} // namespace vorlan::base
