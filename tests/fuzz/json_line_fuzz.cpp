// The one-line object decoder with the two records vorlan-ssh reads from the key service. Its
// verdict is checked against nlohmann-json where the two are meant to agree (valid UTF-8, no
// byte-order mark, no surrogate escapes, no NUL byte, finite numbers), and its output must be
// valid UTF-8 whatever the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using nlohmann::json;
using vorlan::fuzz::Check;

constexpr std::string_view kUnset = "\xff unset";

// Unicode's well-formed byte sequences (Table 3-7).
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            low = b0 == 0xE0 ? 0xA0 : 0x80;
            high = b0 == 0xED ? 0x9F : 0xBF;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            low = b0 == 0xF0 ? 0x90 : 0x80;
            high = b0 == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool hasSurrogateEscape(std::string_view line) {
    for (std::size_t at = line.find("\\u"); at != std::string_view::npos;
         at = line.find("\\u", at + 1)) {
        if (at + 2 < line.size() && (line[at + 2] == 'd' || line[at + 2] == 'D') &&
            at + 3 < line.size() &&
            std::string_view("89abcdefABCDEF").find(line[at + 3]) != line.npos) {
            return true;
        }
    }
    return false;
}

enum class Verdict { kValid, kInvalid, kNumberOutOfRange };

// Only tells why the reference rejected a line: a number beyond double's range (which the
// decoder skips without converting) or anything else.
class ErrorKind final : public nlohmann::json_sax<json> {
public:
    int id = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        id = error.id;
        return false;
    }
};

// Without exceptions, which would only fill libFuzzer's dictionary with their type names.
Verdict referenceParse(std::string_view line, json& value) {
    value = json::parse(line.begin(), line.end(), nullptr, false);
    if (!value.is_discarded()) {
        return Verdict::kValid;
    }
    ErrorKind kind;
    json::sax_parse(line.begin(), line.end(), &kind);
    constexpr int kNumberOverflow = 406;
    return kind.id == kNumberOverflow ? Verdict::kNumberOutOfRange : Verdict::kInvalid;
}

// What the decoder must do with `field` for a line that the reference parsed to `value`:
// nothing when the record cannot succeed or the outcome depends on member order across
// differently cased names (which the reference does not keep).
struct Expectation {
    bool must_succeed = false;
    std::optional<std::string> value; // set when it is known
};

Expectation expectFor(const json& value, std::string_view field) {
    Expectation expectation;
    if (value.is_null()) {
        expectation.must_succeed = true;
        return expectation;
    }
    if (!value.is_object()) {
        return expectation;
    }
    const json* match = nullptr;
    std::size_t matches = 0;
    for (const auto& [key, member] : value.items()) {
        if (!equalsIgnoringAsciiCase(key, field)) {
            continue;
        }
        if (!member.is_string() && !member.is_null()) {
            return expectation;
        }
        match = &member;
        ++matches;
    }
    expectation.must_succeed = true;
    if (matches == 1 && match->is_string()) {
        expectation.value = match->get<std::string>();
    }
    return expectation;
}

void checkRecord(std::string_view line, std::string_view key, const json* reference) {
    std::string target(kUnset);
    const vorlan::base::JsonField fields[] = {{key, &target}};
    const auto decoded = vorlan::base::DecodeObjectLine(line, fields);
    if (!decoded) {
        Check(target == kUnset, "a failed decode leaves the target alone");
    } else if (target != kUnset) {
        Check(isValidUtf8(target), "decoded text is valid UTF-8", target);
    }

    std::string again(kUnset);
    const vorlan::base::JsonField same[] = {{key, &again}};
    Check(vorlan::base::DecodeObjectLine(line, same).has_value() == decoded.has_value() &&
              again == target,
          "decoding is deterministic");

    if (reference == nullptr) {
        return;
    }
    const Expectation expectation = expectFor(*reference, key);
    if (expectation.must_succeed) {
        Check(decoded.has_value(), "a line the reference accepts decodes",
              decoded ? "" : decoded.error().message);
    }
    if (decoded && expectation.value) {
        Check(target == *expectation.value, "the decoded value is the reference's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = vorlan::fuzz::AsText(data, size);
    // The reference skips a byte-order mark, rejects what is not UTF-8 and lone surrogate
    // escapes, and takes a NUL byte for the end of its input.
    const bool comparable = !line.starts_with("\xEF\xBB\xBF") && isValidUtf8(line) &&
                            !hasSurrogateEscape(line) && line.find('\0') == std::string_view::npos;
    json reference;
    const Verdict verdict = comparable ? referenceParse(line, reference) : Verdict::kInvalid;
    const json* accepted = verdict == Verdict::kValid ? &reference : nullptr;

    checkRecord(line, "public_key", accepted);
    checkRecord(line, "error", accepted);

    if (comparable && verdict == Verdict::kInvalid) {
        std::string key(kUnset);
        std::string error(kUnset);
        const vorlan::base::JsonField both[] = {{"public_key", &key}, {"error", &error}};
        Check(!vorlan::base::DecodeObjectLine(line, both).has_value(),
              "a line the reference rejects does not decode");
    }
    return 0;
}
