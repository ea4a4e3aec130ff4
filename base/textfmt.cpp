/*
 * Formats text for logs and messages: a printf-like formatter over typed arguments, a quoting
 * routine, and renderings of durations and local times. SprintfArgs collects each verb's flags and
 * width into a Padding and hands the verb and next argument to appendVerb, which pads through
 * appendPadded and writes wrong kinds, missing or extra arguments inline instead of failing. Quote
 * decodes strict UTF-8 with decodeRune and escapes through appendRune. The time formatters read
 * local time from localParts and build their text with Sprintf.
 */
#include "base/textfmt.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>
#include <optional>

namespace vorlan::base {
namespace {

// A format is written by us, but a typo such as "%99999d" must not allocate without bound.
constexpr std::size_t kMaxWidth = 1024;
// Lowercase and indexed by a 4-bit nibble; shared by the 'x' verb on text and by Quote's escapes.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Set by SprintfArgs from one verb's flags and width; left takes precedence over zero in
// appendPadded, and width 0 means no padding.
struct Padding {
    bool zero = false;
    bool left = false;
    std::size_t width = 0;
};

void appendDecimal(std::string& out, std::uint64_t value) {
    // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room.
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), end);
}

void appendHex(std::string& out, std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    out.append(digits.data(), end);
}

// Magnitude and sign of a number argument; the magnitude of INT64_MIN fits in uint64.
struct SignedMagnitude {
    bool negative;
    std::uint64_t magnitude;
};

SignedMagnitude splitSign(const FormatArg& arg) {
    if (arg.kind() == FormatArg::Kind::kUnsigned) {
        return {false, arg.unsigned_value()};
    }
    const std::int64_t value = arg.signed_value();
    if (value < 0) {
        // Subtracting from zero in unsigned arithmetic gives the magnitude even for INT64_MIN: -5
        // casts to 2^64-5, and 0 minus that wraps to 5.
        return {true, std::uint64_t{0} - static_cast<std::uint64_t>(value)};
    }
    return {false, static_cast<std::uint64_t>(value)};
}

// Widths count characters, so continuation bytes of UTF-8 do not count.
std::size_t countCharacters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // A byte counts unless its top two bits are 10, so "é" (two bytes) counts as one.
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// Pads `body`; `sign_length` leading bytes of a number stay in front of zero padding.
void appendPadded(std::string& out, std::string_view body, const Padding& pad,
                  std::size_t sign_length) {
    const std::size_t length = countCharacters(body);
    if (length >= pad.width) {
        out.append(body);
        return;
    }
    // With width 5, the zero flag and body "-42" (sign_length 1), fill is 2 and the result is
    // "-0042"; without the zero flag it would be "  -42".
    const std::size_t fill = pad.width - length;
    if (pad.left) {
        out.append(body);
        out.append(fill, ' ');
    } else if (pad.zero) {
        out.append(body.substr(0, sign_length));
        out.append(fill, '0');
        out.append(body.substr(sign_length));
    } else {
        out.append(fill, ' ');
        out.append(body);
    }
}

std::string_view kindName(const FormatArg& arg) {
    switch (arg.kind()) {
    case FormatArg::Kind::kSigned:
        return "int";
    case FormatArg::Kind::kUnsigned:
        return "uint";
    case FormatArg::Kind::kText:
        return "string";
    }
    return "?";
}

// Writes the bare value for the error forms: text as it stands, a number in decimal with a minus
// sign, never padded.
void appendArgValue(std::string& out, const FormatArg& arg) {
    if (arg.kind() == FormatArg::Kind::kText) {
        out.append(arg.text());
        return;
    }
    const auto [negative, magnitude] = splitSign(arg);
    if (negative) {
        out.push_back('-');
    }
    appendDecimal(out, magnitude);
}

// "%!d(string=abc)": visible in the line, so a wrong call is noticed instead of crashing.
void appendBadArg(std::string& out, char verb, const FormatArg& arg) {
    out.append("%!");
    out.push_back(verb);
    out.push_back('(');
    out.append(kindName(arg));
    out.push_back('=');
    appendArgValue(out, arg);
    out.push_back(')');
}

// The sign goes into the body before the digits and its length is passed on, so zero padding lands
// after it; hex keeps the sign too, so -42 with %x gives "-2a".
void appendNumber(std::string& out, const FormatArg& arg, bool hex, const Padding& pad) {
    const auto [negative, magnitude] = splitSign(arg);
    std::string body;
    if (negative) {
        body.push_back('-');
    }
    if (hex) {
        appendHex(body, magnitude);
    } else {
        appendDecimal(body, magnitude);
    }
    appendPadded(out, body, pad, negative ? 1 : 0);
}

// 's' and 'q' need text, 'd' needs a number, 'v' and 'x' take either; any other verb, or a kind
// mismatch, is written by appendBadArg in place of the value.
void appendVerb(std::string& out, char verb, const FormatArg& arg, const Padding& pad) {
    const bool is_text = arg.kind() == FormatArg::Kind::kText;
    switch (verb) {
    case 's':
        if (!is_text) {
            appendBadArg(out, verb, arg);
            return;
        }
        appendPadded(out, arg.text(), pad, 0);
        return;
    case 'd':
        if (is_text) {
            appendBadArg(out, verb, arg);
            return;
        }
        appendNumber(out, arg, false, pad);
        return;
    case 'v':
        if (is_text) {
            appendPadded(out, arg.text(), pad, 0);
        } else {
            appendNumber(out, arg, false, pad);
        }
        return;
    case 'x':
        if (!is_text) {
            appendNumber(out, arg, true, pad);
            return;
        }
        {
            // Text under 'x' becomes two hex digits per byte, so "Hi" becomes "4869"; the width
            // then counts these digits.
            std::string hex;
            hex.reserve(arg.text().size() * 2);
            for (const char c : arg.text()) {
                const auto byte = static_cast<unsigned char>(c);
                hex.push_back(kHexDigits[byte >> 4U]);
                hex.push_back(kHexDigits[byte & 0x0FU]);
            }
            appendPadded(out, hex, pad, 0);
        }
        return;
    case 'q':
        if (!is_text) {
            appendBadArg(out, verb, arg);
            return;
        }
        appendPadded(out, Quote(arg.text()), pad, 0);
        return;
    default:
        appendBadArg(out, verb, arg);
        return;
    }
}

// ---- Quote ----

// Non-printable code points above ASCII, sorted: C1 controls and the non-ASCII spaces, the
// line and paragraph separators, the format characters, surrogates, private use,
// noncharacters and the large unassigned areas. Smaller unassigned gaps inside scripts are
// treated as printable, which keeps this table short and only ever shows such a character
// unescaped.
struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr auto kNonPrintable = std::to_array<CodeRange>({
    {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FA1E, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
});

bool isPrintable(char32_t rune) {
    if (rune < 0x80) {
        return rune >= 0x20 && rune < 0x7F;
    }
    // upper_bound finds the first range starting above the rune, so the range before it is the
    // only one that could contain it. For U+00AD that range is {0x00AD, 0x00AD} and 0xAD > 0xAD is
    // false, so it is not printable; U+00E9 lies past that range's end, so it is.
    const auto* it =
        std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), rune,
                         [](char32_t r, const CodeRange& range) { return r < range.first; });
    if (it == kNonPrintable.begin()) {
        return true;
    }
    return rune > std::prev(it)->last;
}

struct Decoded {
    char32_t rune;
    std::size_t width;
};

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Every byte is read
// only after checking that it lies within `text`.
std::optional<Decoded> decodeRune(std::string_view text, std::size_t pos) {
    const std::size_t left = text.size() - pos;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) {
        return Decoded{b0, 1};
    }
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !isContinuation(at(1))) {
            return std::nullopt;
        }
        return Decoded{static_cast<char32_t>(((b0 & 0x1FU) << 6U) | (at(1) & 0x3FU)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After 0xE0 the second byte must be at least 0xA0 (no overlong form), after 0xED at most
        // 0x9F (no surrogate). For E2 82 AC the rune is (2 << 12) | (2 << 6) | 0x2C = 0x20AC,
        // width 3.
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !isContinuation(at(1), low, high) || !isContinuation(at(2))) {
            return std::nullopt;
        }
        return Decoded{static_cast<char32_t>(((b0 & 0x0FU) << 12U) | ((at(1) & 0x3FU) << 6U) |
                                             (at(2) & 0x3FU)),
                       3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // After 0xF0 the second byte must be at least 0x90 (no overlong form), and after 0xF4 at
        // most 0x8F, which keeps the rune at or below U+10FFFF.
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !isContinuation(at(1), low, high) || !isContinuation(at(2)) ||
            !isContinuation(at(3))) {
            return std::nullopt;
        }
        return Decoded{static_cast<char32_t>(((b0 & 0x07U) << 18U) | ((at(1) & 0x3FU) << 12U) |
                                             ((at(2) & 0x3FU) << 6U) | (at(3) & 0x3FU)),
                       4};
    }
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a valid sequence.
    return std::nullopt;
}

void appendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    // Writes exactly `digits` digits, most significant first: 0x7F with kind 'x' and 2 digits
    // gives "\x7f".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> static_cast<unsigned>(shift)) & 0x0FU]);
    }
}

void appendRune(std::string& out, char32_t rune, std::string_view encoded) {
    switch (rune) {
    case U'"':
        out.append("\\\"");
        return;
    case U'\\':
        out.append("\\\\");
        return;
    case U'\a':
        out.append("\\a");
        return;
    case U'\b':
        out.append("\\b");
        return;
    case U'\f':
        out.append("\\f");
        return;
    case U'\n':
        out.append("\\n");
        return;
    case U'\r':
        out.append("\\r");
        return;
    case U'\t':
        out.append("\\t");
        return;
    case U'\v':
        out.append("\\v");
        return;
    default:
        break;
    }
    if (isPrintable(rune)) {
        out.append(encoded);
    } else if (rune < 0x20 || rune == 0x7F) {
        appendHexEscape(out, 'x', rune, 2);
    } else if (rune <= 0xFFFF) {
        appendHexEscape(out, 'u', rune, 4);
    } else {
        appendHexEscape(out, 'U', rune, 8);
    }
}

// ---- Duration ----

// Appends whole[.frac] with `digits` fraction digits, trailing zeros removed.
void appendWithFraction(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
    appendDecimal(out, whole);
    if (frac == 0) {
        return;
    }
    // Writes frac as exactly `digits` digits with leading zeros, then trims trailing zeros: frac
    // 500000 with 6 digits becomes "500000", then "5", so whole 1 gives "1.5".
    std::string fraction(static_cast<std::size_t>(digits), '0');
    for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
        *it = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(fraction);
}

// ---- Time ----

std::tm localParts(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
    const auto as_time_t = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    // On failure the fields become 1970-01-01 00:00:00 UTC with a zero offset rather than staying
    // unset.
    if (localtime_r(&as_time_t, &parts) == nullptr) {
        const std::time_t epoch = 0;
        parts = std::tm{};
        gmtime_r(&epoch, &parts);
    }
    return parts;
}

int fullYear(const std::tm& parts) {
    return parts.tm_year + 1900;
}

} // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next_arg = 0;
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t percent = format.find('%', pos);
        if (percent == std::string_view::npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, percent - pos));
        pos = percent + 1;

        Padding pad;
        // Flags may repeat in any order; "%-05d" sets both, and left alignment wins in
        // appendPadded.
        while (pos < format.size() && (format[pos] == '0' || format[pos] == '-')) {
            if (format[pos] == '0') {
                pad.zero = true;
            } else {
                pad.left = true;
            }
            ++pos;
        }
        while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
            // Clamping at every digit keeps the product from overflowing: "%99999d" goes 9, 99,
            // 999, then 1024 and stays there.
            pad.width =
                std::min(kMaxWidth, pad.width * 10 + static_cast<std::size_t>(format[pos] - '0'));
            ++pos;
        }
        // A format ending right after '%' or inside its flags and width writes the marker and
        // stops.
        if (pos >= format.size()) {
            out.append("%!(NOVERB)");
            break;
        }
        const char verb = format[pos++];
        // A literal percent takes no argument, and any flags or width before it are ignored.
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // Without an argument the verb is reported, as in "%!d(MISSING)", and scanning goes on.
        if (next_arg >= args.size()) {
            out.append("%!");
            out.push_back(verb);
            out.append("(MISSING)");
            continue;
        }
        appendVerb(out, verb, args[next_arg++], pad);
    }
    // Unused arguments are listed after the text, as in "%!(EXTRA int=1, string=a)".
    if (next_arg < args.size()) {
        out.append("%!(EXTRA ");
        for (std::size_t i = next_arg; i < args.size(); ++i) {
            if (i != next_arg) {
                out.append(", ");
            }
            out.append(kindName(args[i]));
            out.push_back('=');
            appendArgValue(out, args[i]);
        }
        out.push_back(')');
    }
    return out;
}

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = decodeRune(text, pos);
        if (!decoded) {
            // An undecodable byte is escaped alone and decoding resumes at the next byte, so a
            // lone 0xFF between two letters becomes \xff with both letters kept.
            appendHexEscape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
            ++pos;
            continue;
        }
        appendRune(out, decoded->rune, text.substr(pos, decoded->width));
        pos += decoded->width;
    }
    out.push_back('"');
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
    constexpr std::uint64_t kMicro = 1000;
    constexpr std::uint64_t kMilli = 1000 * kMicro;
    constexpr std::uint64_t kSecond = 1000 * kMilli;

    const std::int64_t count = duration.count();
    // Zero needs its own case, since the branches below would write "0ns".
    if (count == 0) {
        return "0s";
    }
    std::string out;
    const bool negative = count < 0;
    // Negating in unsigned arithmetic also handles the minimum int64 count, whose negation does
    // not fit in int64.
    const std::uint64_t ns = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                      : static_cast<std::uint64_t>(count);
    if (negative) {
        out.push_back('-');
    }
    // Below a microsecond the count is whole nanoseconds; below a millisecond or a second it is
    // microseconds or milliseconds with up to 3 or 6 fraction digits; from one second on it
    // becomes hours, minutes and seconds.
    if (ns < kMicro) {
        appendDecimal(out, ns);
        out.append("ns");
    } else if (ns < kMilli) {
        appendWithFraction(out, ns / kMicro, ns % kMicro, 3);
        out.append("\u00b5s");
    } else if (ns < kSecond) {
        appendWithFraction(out, ns / kMilli, ns % kMilli, 6);
        out.append("ms");
    } else {
        const std::uint64_t total_seconds = ns / kSecond;
        const std::uint64_t hours = total_seconds / 3600;
        // For 3725.25 s: total 3725, hours 1, minutes 62 % 60 = 2, seconds 5 and fraction
        // 250000000 of 9 digits, giving "1h2m5.25s"; once hours show, zero minutes still print, as
        // in "1h0m5s".
        const std::uint64_t minutes = total_seconds / 60 % 60;
        if (hours > 0) {
            appendDecimal(out, hours);
            out.push_back('h');
        }
        if (hours > 0 || minutes > 0) {
            appendDecimal(out, minutes);
            out.push_back('m');
        }
        appendWithFraction(out, total_seconds % 60, ns % kSecond, 9);
        out.push_back('s');
    }
    return out;
}

std::string FormatLogPrefix(std::chrono::system_clock::time_point when) {
    const std::tm t = localParts(when);
    // For a four-digit year the prefix is 20 characters, the length that
    // ScopedLogCapture::Messages strips.
    return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", fullYear(t), t.tm_mon + 1, t.tm_mday,
                   t.tm_hour, t.tm_min, t.tm_sec);
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point when) {
    const std::tm t = localParts(when);
    std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", fullYear(t), t.tm_mon + 1, t.tm_mday,
                              t.tm_hour, t.tm_min, t.tm_sec);
    // tm_gmtoff is the offset east of UTC in seconds: 19800 gives 330 minutes, written "+05:30",
    // while a zero offset is written "Z".
    const long offset_minutes = t.tm_gmtoff / 60;
    if (t.tm_gmtoff == 0) {
        out.push_back('Z');
        return out;
    }
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += Sprintf("%s%02d:%02d", offset_minutes < 0 ? "-" : "+", magnitude / 60, magnitude % 60);
    return out;
}

std::string FormatAccessTime(std::chrono::system_clock::time_point when) {
    const std::tm t = localParts(when);
    return Sprintf("%04d/%02d/%02d - %02d:%02d:%02d", fullYear(t), t.tm_mon + 1, t.tm_mday,
                   t.tm_hour, t.tm_min, t.tm_sec);
}

std::string FormatSyslogTime(std::chrono::system_clock::time_point when) {
    const std::tm t = localParts(when);
    // Clamping keeps the index within 0 to 11 for any tm_mon; %2d pads the day with a space, as in
    // "Jan  5 12:00:00".
    const auto month = static_cast<std::size_t>(std::clamp(t.tm_mon, 0, 11));
    return Sprintf("%s %2d %02d:%02d:%02d", kMonthNames[month], t.tm_mday, t.tm_hour, t.tm_min,
                   t.tm_sec);
}

} // namespace vorlan::base
