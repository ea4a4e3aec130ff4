// Maps the first document of a YAML configuration file onto a caller's record of sections and
// fields. The record is described by a schema of pointers into it; what the reader accepts (how
// duplicate keys are treated) is a setting, so every program shares this one reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace vorlan::base {

// Where a field's value goes. Text takes any scalar as written; the integer takes a YAML integer
// or a decimal number cut toward zero; the boolean takes the plain YAML 1.1 words; the list takes
// a sequence of scalars. A null value or an absent key leaves the empty, 0 or false value.
using YamlTarget = std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*>;

struct YamlField {
    std::string key; // matched exactly, case included
    YamlTarget target;
};

// A top-level key whose value is a mapping of fields.
struct YamlSection {
    std::string key; // matched exactly, case included
    std::vector<YamlField> fields;
};

struct YamlSchema {
    std::vector<YamlSection> sections;
};

enum class YamlDuplicateKeys {
    kLaterWins, // the later value wins; a repeated section overrides the earlier one key by key
    kError,     // any mapping in the document that holds a key twice fails the load
};

struct YamlReadRules {
    YamlDuplicateKeys duplicate_keys = YamlDuplicateKeys::kLaterWins;
};

// Why a load failed. Each program maps these to messages of its own.
enum class YamlFailure {
    kNoDocument,   // nothing but blank lines and comments
    kNullDocument, // the document's top-level value is null ("---" alone, "~", "null")
    kMalformed,    // a syntax error, an undefined alias, or a limit on size or nesting exceeded
    kTypeError,    // a value that does not fit the schema; all other keys were still read
    kDuplicateKey, // a key repeated in one mapping, under YamlDuplicateKeys::kError
};

struct YamlError {
    YamlFailure kind;
    // The parser's own problem text or the offending key, with its line: for debugging only,
    // never for the user.
    std::string detail;
};

using YamlResult = tl::expected<void, YamlError>;

// Reads the first YAML document of `content` into the targets of `schema`; whatever follows that
// document is not looked at. On success every field named in the file has been written; on
// failure the targets may be partly written and should be discarded. Work and memory are bounded
// whatever the input. Thread safety: concurrent calls are safe as long as they write to different
// targets.
[[nodiscard]] YamlResult LoadYamlConfig(std::string_view content, const YamlSchema& schema,
                                        const YamlReadRules& rules = {});

// The same for raw bytes, as a fuzzer hands them over.
[[nodiscard]] YamlResult LoadYamlConfig(std::span<const std::uint8_t> bytes,
                                        const YamlSchema& schema, const YamlReadRules& rules = {});

} // namespace vorlan::base
