#include "vorlan-tail/waldo.hpp"

#include <cstdint>
#include <limits>

#include "base/log.hpp"
#include "base/textfmt.hpp"
#include "base/whole_file.hpp"

namespace vorlan::tail {
namespace {

// Shorter content cannot hold a brace, a digit and a separator.
constexpr std::size_t kMinWaldoBytes = 3;

// Reads a text front to back; every read checks the length first.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    // The next byte, or '\0' at the end (a byte no caller accepts).
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    void Skip() {
        if (!AtEnd()) {
            ++pos_;
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

enum class NumberError { kSyntax, kRange };

// An optional sign, then one or more decimal digits, and nothing else, in the signed 64-bit
// range. Computed in the negative range so that the smallest value needs no special case.
tl::expected<std::int64_t, NumberError> parseSignedDecimal(std::string_view text) {
    Cursor cursor(text);
    bool negative = false;
    if (cursor.Peek() == '+' || cursor.Peek() == '-') {
        negative = cursor.Peek() == '-';
        cursor.Skip();
    }
    if (cursor.AtEnd()) {
        return tl::unexpected(NumberError::kSyntax);
    }
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0; // the negated magnitude
    bool in_range = true;
    while (!cursor.AtEnd()) {
        const char c = cursor.Peek();
        if (c < '0' || c > '9') {
            return tl::unexpected(NumberError::kSyntax);
        }
        const std::int64_t digit = c - '0';
        // Keep checking the syntax of the rest after an overflow: "9...9x" is a syntax error.
        if (in_range && (value < kMin / 10 || value * 10 < kMin + digit)) {
            in_range = false;
        }
        if (in_range) {
            value = value * 10 - digit;
        }
        cursor.Skip();
    }
    if (!in_range) {
        return tl::unexpected(NumberError::kRange);
    }
    if (negative) {
        return value;
    }
    if (value == kMin) {
        return tl::unexpected(NumberError::kRange);
    }
    return -value;
}

} // namespace

std::string PositionText(std::int64_t offset, int whence) {
    return "{" + std::to_string(offset) + " " + std::to_string(whence) + "}";
}

base::Result<WaldoContent> ParseWaldo(std::string_view content) {
    if (content.size() < kMinWaldoBytes) {
        return base::Fail(base::Sprintf("Waldo file is corrupt (too short): %q\n", content));
    }
    // The first byte is the opening brace in every file we write; it is not examined, so a
    // file that lost or changed it still resumes.
    const std::string_view rest = content.substr(1);
    const std::string_view piece = rest.substr(0, rest.find(' '));
    const auto offset = parseSignedDecimal(piece);
    if (!offset) {
        const char* reason =
            offset.error() == NumberError::kRange ? "value out of range" : "invalid syntax";
        return base::Fail(base::Sprintf("Waldo file has invalid position %q: %s\n", piece, reason));
    }
    return WaldoContent{*offset, std::string(piece)};
}

base::Result<std::int64_t> ReadWaldo(const std::string& waldo_file, const std::string& tail_file,
                                     bool debug) {
    const auto content = base::ReadWholeFile(waldo_file);
    if (!content) {
        if (auto written = WriteWaldo(waldo_file, kStartPositionText); !written) {
            return base::Fail(base::Sprintf("Can't write to waldo file %s. (%s)", waldo_file,
                                            written.error().message));
        }
        return 0;
    }
    if (content->empty()) {
        return 0;
    }
    auto parsed = ParseWaldo(*content);
    if (!parsed) {
        return tl::unexpected(std::move(parsed.error()));
    }
    if (debug) {
        base::Logf("| Tail File: %s\n", tail_file);
        base::Logf("| Data: %s\n", *content);
        base::Logf("| Waldo Split: %s\n", parsed->first_piece);
        base::Logf("| Pre-Position: %v\n", parsed->offset);
    }
    return parsed->offset;
}

base::Result<void> WriteWaldo(const std::string& waldo_file, std::string_view position_text) {
    return base::ReplaceFileAtomically(waldo_file, position_text, 0600);
}

} // namespace vorlan::tail
