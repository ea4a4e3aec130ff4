// Text formats shared by every program: the message formatter behind all log lines, the
// quoted-text form, duration text and the local-time stamps. Pure functions without global
// state; all of them are safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorlan::base {

// One argument of Sprintf: a whole number or a text. Texts are held by reference, so an
// argument must not outlive the value it was made from (Sprintf uses them within the call).
class FormatArg {
public:
    enum class Kind { kSigned, kUnsigned, kText };

    // Characters and booleans are deliberately not numbers here: passing one is a compile
    // error rather than a silent number in a log line.
    template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool> && !std::same_as<std::remove_cv_t<T>, char> &&
             !std::same_as<std::remove_cv_t<T>, wchar_t> &&
             !std::same_as<std::remove_cv_t<T>, char8_t> &&
             !std::same_as<std::remove_cv_t<T>, char16_t> &&
             !std::same_as<std::remove_cv_t<T>, char32_t>) explicit FormatArg(T value) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::kSigned;
            signed_ = static_cast<std::int64_t>(value);
        } else {
            kind_ = Kind::kUnsigned;
            unsigned_ = static_cast<std::uint64_t>(value);
        }
    }
    explicit FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
    explicit FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
    // A null pointer formats as "(null)" instead of crashing.
    explicit FormatArg(const char* text)
        : kind_(Kind::kText), text_(text != nullptr ? std::string_view(text) : "(null)") {}

    Kind kind() const { return kind_; }
    std::int64_t signed_value() const { return signed_; }
    std::uint64_t unsigned_value() const { return unsigned_; }
    std::string_view text() const { return text_; }

private:
    Kind kind_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    std::string_view text_;
};

// Formats `format` with `args`. Placeholders: %s text unchanged; %d whole number in decimal;
// %v number in decimal or text unchanged; %x lowercase hex of a text's bytes (or of a number);
// %q Quote(text); %% a percent sign. A width and the flags "0" (pad with zeros) and "-" (pad
// on the right) may stand between "%" and the letter, as in %02d. Never fails: a missing
// argument shows as "%!d(MISSING)", one of the wrong kind as "%!d(string=abc)", an unknown
// letter as "%!z(int=5)", a lone final "%" as "%!(NOVERB)" and unused arguments as a final
// "%!(EXTRA int=5, string=x)".
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);

// Type-safe front of SprintfArgs; accepts any integer type, std::string, std::string_view and
// const char*.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
    const std::array<FormatArg, sizeof...(Args)> packed{FormatArg(args)...};
    return SprintfArgs(format, packed);
}

// The text in double quotes with backslash escapes: \" and \\; \a \b \f \n \r \t \v; other
// bytes below 0x20, 0x7F and every byte that is not part of valid UTF-8 as \xNN; other
// non-printable characters as \uNNNN or \UNNNNNNNN; printable characters (letters, marks,
// numbers, punctuation, symbols, the ASCII blank) as they are. Hex digits are lowercase.
std::string Quote(std::string_view text);

// Duration text: "0s"; below 1µs "850ns"; below 1ms "12.5µs" (micro sign U+00B5); below 1s
// "1.234567ms"; from 1s on hours, minutes and seconds such as "1h2m3.5s", "1m0.25s",
// "4.000000001s". Fractions are exact to the nanosecond without trailing zeros; a negative
// duration gets a leading "-".
std::string FormatDuration(std::chrono::nanoseconds duration);

// The time stamps below use the local time zone as the C library sees it (TZ), read through
// localtime_r. A time the C library cannot convert is shown as the Unix epoch in UTC.

// The logger's line prefix, "2026/12/17 03:04:05 " (with its trailing blank).
std::string FormatLogPrefix(std::chrono::system_clock::time_point when);

// "2026-12-17T03:04:05Z" when the UTC offset is zero, else "2026-12-17T03:04:05+01:00" or
// "-05:30" (seconds of an offset are dropped).
std::string FormatRfc3339Local(std::chrono::system_clock::time_point when);

// "2026/12/17 - 03:04:05", the time of access-log lines and recovery reports.
std::string FormatAccessTime(std::chrono::system_clock::time_point when);

// "Dec  7 03:04:05": English month, day padded with a blank to two characters; the time
// stamp of a system-log message.
std::string FormatSyslogTime(std::chrono::system_clock::time_point when);

} // namespace vorlan::base
