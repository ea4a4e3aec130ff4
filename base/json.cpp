#include "base/json.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace vorlan::base {
namespace {

// Returned by Cursor::Peek past the last byte. Being negative it equals no byte value and fails
// isDigit, hexDigitValue and the range tests used here, so each reader meets end of input as an
// unexpected byte.
constexpr int kEnd = -1;
constexpr char32_t kReplacementChar = 0xFFFD;
// Appended by readString for each byte at which no well-formed UTF-8 sequence starts, so one bad
// byte costs exactly one replacement character.
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kLineSeparatorUtf8 = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparatorUtf8 = "\xE2\x80\xA9";

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode table 3-7), or 0 when
// none starts there: overlong forms, encoded surrogates, values above U+10FFFF and truncated
// sequences all give 0, so that the caller replaces just the first byte and looks again.
std::size_t wellFormedUtf8Length(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // 0xC0 and 0xC1 are left out because they can only begin overlong two-byte forms. Continuation
    // bytes 0x80..0xBF and the bytes 0xF5..0xFF fall to the final else and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 the second byte must be at least 0xA0, which rejects overlong three-byte
        // forms. After 0xED it must be at most 0x9F, which rejects encoded surrogates. Example: ED
        // A0 80 gives 0 because A0 is above 9F.
        if (lead == 0xE0) {
            second_min = 0xA0;
        } else if (lead == 0xED) {
            second_max = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // 0xF0 needs a second byte of at least 0x90, so there are no overlong four-byte forms.
        // 0xF4 needs one of at most 0x8F, which keeps the value at or below U+10FFFF.
        if (lead == 0xF0) {
            second_min = 0x90;
        } else if (lead == 0xF4) {
            second_max = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the view counts as ill-formed, not as an error, so a lone
    // lead byte at the end still gets one replacement.
    if (s.size() < length) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(s[1]);
    if (second < second_min || second > second_max) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        const auto next = static_cast<unsigned char>(s[i]);
        if (next < 0x80 || next > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(code >> shift) & 0xFu]);
    }
}

void appendAsciiEscaped(std::string& out, unsigned char byte, JsonEscapes style) {
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\b':
        if (style == JsonEscapes::kKeyQuery) {
            out += "\\b";
        } else {
            appendUnicodeEscape(out, byte);
        }
        return;
    case '\f':
        if (style == JsonEscapes::kKeyQuery) {
            out += "\\f";
        } else {
            appendUnicodeEscape(out, byte);
        }
        return;
    case '<':
    case '>':
    case '&':
        // Escaped so that the text stays inert when a receiver embeds it in HTML.
        appendUnicodeEscape(out, byte);
        return;
    default:
        if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
        } else {
            out.push_back(static_cast<char>(byte));
        }
        return;
    }
}

// Its only caller is readEscape, whose values are never surrogates and never above 0x10FFFF (the
// largest pair, DBFF DFFF, gives exactly 0x10FFFF). So the four branches cover every value it
// receives.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Reads untrusted bytes; every access checks the remaining length first.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    // The byte at the position as 0..255, or kEnd past the last byte.
    int Peek() const { return AtEnd() ? kEnd : static_cast<unsigned char>(text_[pos_]); }
    std::string_view Rest() const { return text_.substr(pos_); }
    std::size_t Offset() const { return pos_; }

    // Clamped so that pos_ never passes the end; Rest() and Offset() stay valid even when a caller
    // advances further than the text that remains.
    void Advance(std::size_t count) { pos_ += std::min(count, text_.size() - pos_); }

    bool Consume(char expected) {
        if (AtEnd() || text_[pos_] != expected) {
            return false;
        }
        ++pos_;
        return true;
    }

    // Matches a prefix only. On "nullx" it consumes null and leaves x, which the caller's next
    // check rejects.
    bool ConsumeWord(std::string_view word) {
        if (!Rest().starts_with(word)) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // JSON white space. Around a response line only space, tab and CR can occur, since the
    // line was cut at line feeds.
    void SkipBlank() {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n') {
            ++pos_;
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Names the byte at the cursor as two lowercase hex digits with its offset, e.g. "JSON: unexpected
// byte 0x7d at offset 12"; at the end of input it reports that instead.
tl::unexpected<Error> unexpectedByte(const Cursor& cursor) {
    if (cursor.AtEnd()) {
        return Fail("JSON: unexpected end of input at offset " + std::to_string(cursor.Offset()));
    }
    static constexpr std::string_view kHex = "0123456789abcdef";
    const auto byte = static_cast<unsigned>(cursor.Peek());
    std::string shown = "0x";
    shown.push_back(kHex[byte >> 4]);
    shown.push_back(kHex[byte & 0xFu]);
    return Fail("JSON: unexpected byte " + shown + " at offset " + std::to_string(cursor.Offset()));
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

int hexDigitValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The four hex digits of a \u escape, which the cursor has just passed.
std::optional<char32_t> readHex4(Cursor& cursor) {
    char32_t value = 0;
    // Stops at the first byte that is not hex, without passing it, so the error from readEscape
    // points at that byte. The value builds up one nibble at a time: 00e9 gives 0xE9.
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(cursor.Peek());
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<char32_t>(digit);
        cursor.Advance(1);
    }
    return value;
}

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One escape sequence, the cursor standing on its backslash. `out` may be null (syntax only).
Result<void> readEscape(Cursor& cursor, std::string* out) {
    // Steps past the backslash so the switch sees the escape letter; kEnd falls to default.
    cursor.Advance(1);
    char plain = 0;
    switch (cursor.Peek()) {
    case '"':
        plain = '"';
        break;
    case '\\':
        plain = '\\';
        break;
    case '/':
        plain = '/';
        break;
    case 'b':
        plain = '\b';
        break;
    case 'f':
        plain = '\f';
        break;
    case 'n':
        plain = '\n';
        break;
    case 'r':
        plain = '\r';
        break;
    case 't':
        plain = '\t';
        break;
    case 'u': {
        cursor.Advance(1);
        const auto unit = readHex4(cursor);
        if (!unit) {
            return unexpectedByte(cursor);
        }
        char32_t code = *unit;
        if (isHighSurrogate(code)) {
            // Only a directly following low-surrogate escape completes the pair; anything else
            // is left for the next round and the high half alone becomes U+FFFD.
            Cursor probe = cursor;
            std::optional<char32_t> low;
            if (probe.ConsumeWord("\\u")) {
                low = readHex4(probe);
            }
            if (low && isLowSurrogate(*low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                cursor = probe;
            } else {
                code = kReplacementChar;
            }
        } else if (isLowSurrogate(code)) {
            code = kReplacementChar;
        }
        if (out != nullptr) {
            appendUtf8(*out, code);
        }
        return {};
    }
    default:
        return unexpectedByte(cursor);
    }
    cursor.Advance(1);
    if (out != nullptr) {
        out->push_back(plain);
    }
    return {};
}

// A string token, the cursor standing on its opening quote. With `out` null only the syntax
// is checked.
Result<void> readString(Cursor& cursor, std::string* out) {
    if (!cursor.Consume('"')) {
        return unexpectedByte(cursor);
    }
    for (;;) {
        const int byte = cursor.Peek();
        // Raw control bytes must be escaped in JSON, so any byte below 0x20 is a syntax error, as
        // is kEnd, which means the string is unterminated.
        if (byte == kEnd || byte < 0x20) {
            return unexpectedByte(cursor);
        }
        if (byte == '"') {
            cursor.Advance(1);
            return {};
        }
        if (byte == '\\') {
            if (auto escaped = readEscape(cursor, out); !escaped) {
                return escaped;
            }
            continue;
        }
        if (byte < 0x80) {
            if (out != nullptr) {
                out->push_back(static_cast<char>(byte));
            }
            cursor.Advance(1);
            continue;
        }
        // A well-formed non-ASCII sequence is copied whole. Otherwise the single byte becomes one
        // replacement and the scan resumes at the next byte: C3 28 gives the replacement, then
        // "(". Ill-formed UTF-8 is never a syntax error here.
        const std::size_t length = wellFormedUtf8Length(cursor.Rest());
        if (out != nullptr) {
            out->append(length == 0 ? kReplacementUtf8 : cursor.Rest().substr(0, length));
        }
        cursor.Advance(length == 0 ? 1 : length);
    }
}

// A number token: checked against the grammar, never converted, so 1e999 is as good as 1.
Result<void> readNumber(Cursor& cursor) {
    // An optional minus, then either a lone 0 or a digit 1..9 followed by more digits. After a
    // leading 0 no digits are read, so "01" stops after the 0 and the caller rejects the 1 it
    // finds next.
    cursor.Consume('-');
    if (!cursor.Consume('0')) {
        if (cursor.Peek() < '1' || cursor.Peek() > '9') {
            return unexpectedByte(cursor);
        }
        while (isDigit(cursor.Peek())) {
            cursor.Advance(1);
        }
    }
    // A fraction needs at least one digit, so "1." and "1.e5" fail at the byte after the dot.
    if (cursor.Consume('.')) {
        if (!isDigit(cursor.Peek())) {
            return unexpectedByte(cursor);
        }
        while (isDigit(cursor.Peek())) {
            cursor.Advance(1);
        }
    }
    // An exponent takes one optional sign and at least one digit, so "1e" fails. Nothing checks
    // what follows the number; the caller's next check does that.
    if (cursor.Consume('e') || cursor.Consume('E')) {
        if (!cursor.Consume('+')) {
            cursor.Consume('-');
        }
        if (!isDigit(cursor.Peek())) {
            return unexpectedByte(cursor);
        }
        while (isDigit(cursor.Peek())) {
            cursor.Advance(1);
        }
    }
    return {};
}

// A member name and its colon, leading and trailing white space included.
Result<void> readMemberName(Cursor& cursor, std::string* name) {
    cursor.SkipBlank();
    if (auto read = readString(cursor, name); !read) {
        return read;
    }
    cursor.SkipBlank();
    if (!cursor.Consume(':')) {
        return unexpectedByte(cursor);
    }
    return {};
}

// Checks the syntax of one value of any type without keeping it. Containers are tracked on an
// explicit stack, never by recursion, and `depth` (the nesting level of the container that
// holds the value) counts toward kMaxJsonNestingDepth.
Result<void> skipValue(Cursor& cursor, std::size_t depth) {
    // Each entry is the byte that closes one open container, innermost last. Its size plus `depth`
    // is the current nesting level.
    std::vector<char> closers;
    for (;;) {
        cursor.SkipBlank();
        const int first = cursor.Peek();
        if (first == '{' || first == '[') {
            // Refuses to open a container once `depth` plus the containers already open reaches
            // the limit. DecodeObjectLine passes 1 for its own object, so nesting counted from
            // that outer object never exceeds the limit.
            if (depth + closers.size() >= kMaxJsonNestingDepth) {
                return Fail("JSON: nesting deeper than " + std::to_string(kMaxJsonNestingDepth) +
                            " levels at offset " + std::to_string(cursor.Offset()));
            }
            const char closer = first == '{' ? '}' : ']';
            cursor.Advance(1);
            cursor.SkipBlank();
            // An empty "{}" or "[]" is a whole value and drops to the closing loop. Otherwise the
            // container stays open, and an object first reads its member name and colon before
            // `continue` reads a value.
            if (!cursor.Consume(closer)) {
                closers.push_back(closer);
                if (closer == '}') {
                    if (auto name = readMemberName(cursor, nullptr); !name) {
                        return name;
                    }
                }
                continue;
            }
        } else if (first == '"') {
            if (auto read = readString(cursor, nullptr); !read) {
                return read;
            }
        } else if (first == '-' || isDigit(first)) {
            if (auto read = readNumber(cursor); !read) {
                return read;
            }
        } else if (!cursor.ConsumeWord("true") && !cursor.ConsumeWord("false") &&
                   !cursor.ConsumeWord("null")) {
            return unexpectedByte(cursor);
        }

        // One value is complete: close the containers that end here, then step to the next
        // element of the innermost open one, if any.
        for (;;) {
            // With no container open, the value just read was the whole one. The cursor is left
            // right after it, and blanks after it are not skipped.
            if (closers.empty()) {
                return {};
            }
            cursor.SkipBlank();
            if (cursor.Consume(closers.back())) {
                closers.pop_back();
                continue;
            }
            // After a value, only the innermost closer or a comma may follow. A trailing comma, as
            // in [1,], passes here, then the outer loop reads ] as a value and fails. Trace of
            // [1,{"a":2}]: open ], read 1, comma, open } with name a, read 2, close }, close ],
            // stack empty, done.
            if (!cursor.Consume(',')) {
                return unexpectedByte(cursor);
            }
            if (closers.back() == '}') {
                if (auto name = readMemberName(cursor, nullptr); !name) {
                    return name;
                }
            }
            break;
        }
    }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// An exact match is tried against every field before any ASCII case-insensitive match. With keys
// "id" and "ID", the member "ID" goes to the second field. Among equal keys, the earlier field
// wins.
std::optional<std::size_t> matchField(std::span<const JsonField> fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == name) {
            return i;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (equalsIgnoringAsciiCase(fields[i].key, name)) {
            return i;
        }
    }
    return std::nullopt;
}

Result<void> expectEnd(Cursor& cursor) {
    cursor.SkipBlank();
    if (!cursor.AtEnd()) {
        return unexpectedByte(cursor);
    }
    return {};
}

} // namespace

void AppendJsonString(std::string& out, std::string_view value, JsonEscapes style) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < value.size()) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x80) {
            appendAsciiEscaped(out, byte, style);
            ++i;
            continue;
        }
        const std::size_t length = wellFormedUtf8Length(value.substr(i));
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript, so a raw one would break a receiver that
        // evaluates the text as script.
        const std::string_view sequence = value.substr(i, length);
        if (sequence == kLineSeparatorUtf8) {
            out += "\\u2028";
        } else if (sequence == kParagraphSeparatorUtf8) {
            out += "\\u2029";
        } else {
            out.append(sequence);
        }
        i += length;
    }
    out.push_back('"');
}

std::string JsonErrorBody(std::string_view message) {
    std::string body = "{\"error\":";
    AppendJsonString(body, message, JsonEscapes::kRecord);
    body.push_back('}');
    return body;
}

Result<void> DecodeObjectLine(std::string_view line, std::span<const JsonField> fields) {
    Cursor cursor(line);
    cursor.SkipBlank();
    // A line that is empty or holds only white space is an error, not an empty object.
    if (cursor.AtEnd()) {
        return Fail("JSON: no value in the line");
    }
    // A line holding the literal null succeeds and leaves every target unchanged.
    if (cursor.ConsumeWord("null")) {
        return expectEnd(cursor);
    }
    if (!cursor.Consume('{')) {
        return Fail("JSON: the value is not an object");
    }

    // Values are gathered first and stored only once the whole line has decoded, so a failure
    // leaves every target as it was.
    std::vector<std::optional<std::string>> decoded(fields.size());
    cursor.SkipBlank();
    // "{}" skips the loop and succeeds with no target changed.
    if (!cursor.Consume('}')) {
        std::string name;
        for (;;) {
            name.clear();
            if (auto read = readMemberName(cursor, &name); !read) {
                return read;
            }
            cursor.SkipBlank();
            // Members that match no field are checked by skipValue at depth 1 (this object) and
            // then dropped.
            const auto index = matchField(fields, name);
            if (!index) {
                if (auto skipped = skipValue(cursor, 1); !skipped) {
                    return skipped;
                }
            } else if (cursor.Peek() == '"') {
                std::string value;
                if (auto read = readString(cursor, &value); !read) {
                    return read;
                }
                decoded[*index] = std::move(value);
            } else if (!cursor.ConsumeWord("null")) {
                return Fail("JSON: the value of \"" + std::string(fields[*index].key) +
                            "\" is not a string");
            }
            cursor.SkipBlank();
            if (cursor.Consume('}')) {
                break;
            }
            // A trailing comma, as in {"a":"x",}, sends readMemberName to the closing brace, and
            // the line fails there.
            if (!cursor.Consume(',')) {
                return unexpectedByte(cursor);
            }
        }
    }
    if (auto end = expectEnd(cursor); !end) {
        return end;
    }
    // Commits the result: only fields that received a string are assigned, and the others keep
    // their earlier contents.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (decoded[i]) {
            *fields[i].target = std::move(*decoded[i]);
        }
    }
    return {};
}

} // namespace vorlan::base
