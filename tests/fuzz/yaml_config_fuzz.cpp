// The YAML reader with a schema holding a field of every kind, read under both duplicate-key
// rules. A document without repeated keys must read the same under both, so the stricter rule
// can only ever add the duplicate-key failure.
#include <cstdint>
#include <string>
#include <vector>

#include "base/yaml_config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using vorlan::base::YamlDuplicateKeys;
using vorlan::base::YamlFailure;
using vorlan::base::YamlResult;

// One target of each kind the schema supports. The defaulted == compares every member, so the two
// reads can be compared as whole records.
struct Record {
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
    std::vector<std::string> list;
    std::string other_text;
    std::int64_t other_number = 0;

    bool operator==(const Record&) const = default;
};

// Binds the schema to the fields of the record it is given, so each load fills its own Record;
// that record must outlive the load. The proxy section spells its number key "Number", unlike
// "number" in core.
vorlan::base::YamlSchema schemaOf(Record& record) {
    return {{
        {"core",
         {{"text", &record.text},
          {"number", &record.number},
          {"flag", &record.flag},
          {"list", &record.list}}},
        {"proxy", {{"text", &record.other_text}, {"Number", &record.other_number}}},
    }};
}

// Turns a result into a label for the failure text; "?" covers a kind value outside the listed
// ones.
const char* kindName(const YamlResult& result) {
    if (result) {
        return "success";
    }
    switch (result.error().kind) {
    case YamlFailure::kNoDocument:
        return "no document";
    case YamlFailure::kNullDocument:
        return "null document";
    case YamlFailure::kMalformed:
        return "malformed";
    case YamlFailure::kTypeError:
        return "type error";
    case YamlFailure::kDuplicateKey:
        return "duplicate key";
    }
    return "?";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;

    Record strict;
    // The strict load takes the bytes as a span and the lenient one takes them as text, so both
    // input forms of LoadYamlConfig are exercised on the same content.
    const auto strict_result =
        vorlan::base::LoadYamlConfig(std::span<const std::uint8_t>(data, size), schemaOf(strict),
                                     vorlan::base::YamlReadRules{YamlDuplicateKeys::kError});

    Record lenient;
    const auto lenient_result =
        vorlan::base::LoadYamlConfig(vorlan::fuzz::AsText(data, size), schemaOf(lenient),
                                     vorlan::base::YamlReadRules{YamlDuplicateKeys::kLaterWins});

    // A duplicate-key failure under the strict rule is the one allowed difference. Every other
    // outcome must match the lenient rule.
    if (!strict_result && strict_result.error().kind == YamlFailure::kDuplicateKey) {
        return 0;
    }
    const std::string outcomes = std::string("strict: ") + kindName(strict_result) +
                                 ", later wins: " + kindName(lenient_result);
    // Without repeated keys, both rules must agree on success or failure, and a failure must be of
    // the same kind.
    Check(strict_result.has_value() == lenient_result.has_value(),
          "without repeated keys both rules agree on success", outcomes);
    if (!strict_result) {
        Check(strict_result.error().kind == lenient_result.error().kind,
              "without repeated keys both rules fail alike", outcomes);
        return 0;
    }
    // When both succeed, the two records must hold identical values.
    Check(strict == lenient, "without repeated keys both rules read the same values");
    return 0;
}
