/*
 * Tests the text helpers of base/textfmt: Sprintf with its placeholders, widths and visible
 * markers for wrong calls, Quote with its escaping of controls, invisible characters and invalid
 * UTF-8, FormatDuration's choice of unit, and four local-time formatters. Most tests are tables of
 * TextCase whose `got` is computed while the table is built and then compared by expectAll. The
 * LocalTime fixture saves TZ, lets each case switch zones through UseZone, and restores TZ with
 * tzset afterwards.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/textfmt.hpp"

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// One table row: `got` already holds the function's output, `want` the expected text, `name`
// labels failures.
struct TextCase {
    std::string name;
    std::string got;
    std::string want;
};

// Checks each row separately under its name, so one failing row does not hide the others.
void expectAll(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// %s takes std::string, string_view, literals and char pointers, with a null pointer printed as
// "(null)". Arguments are copied byte for byte, so an embedded NUL or "%d" in them stays literal.
// %d prints a uint8_t as a number, %x hex-encodes bytes or numbers, and %q quotes.
TEST(Sprintf, PlaceholdersOfLogMessages) {
    const std::string owned = "owned";
    const std::string_view view = "view";
    const char* const null_text = nullptr;
    // Widths count characters, not bytes: "µ" takes two bytes but gets two blanks to reach width
    // 3. A sign counts toward the width, so %03d of -5 is "-05", and '-' pads on the right with
    // blanks even when '0' is given.
    expectAll({
        {"s string", Sprintf("Cannot open '%s' YAML file.", owned),
         "Cannot open 'owned' YAML file."},
        {"s view and literal", Sprintf("%s-%s", view, "lit"), "view-lit"},
        {"s keeps bytes", Sprintf("[%s]", std::string("a\0\xff%d", 5)),
         std::string("[a\0\xff%d]", 7)},
        {"s null pointer", Sprintf("%s", null_text), "(null)"},
        {"d int", Sprintf("%d", -5), "-5"},
        {"d short", Sprintf("%d", static_cast<short>(-300)), "-300"},
        {"d byte is a number", Sprintf("%d", std::uint8_t{200}), "200"},
        {"d int64 min", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
         "-9223372036854775808"},
        {"d uint64 max", Sprintf("%d", std::numeric_limits<std::uint64_t>::max()),
         "18446744073709551615"},
        {"v number", Sprintf("| Position: %v\n", std::int64_t{1234}), "| Position: 1234\n"},
        {"v text", Sprintf("%v", "parse error"), "parse error"},
        {"x digest bytes", Sprintf("%x", std::string("\x00\x01\xab\xff", 4)), "0001abff"},
        {"x empty", Sprintf("<%x>", ""), "<>"},
        {"x number", Sprintf("%x", 255), "ff"},
        {"q", Sprintf("got %q in %s", "http://x", "/f"), "got \"http://x\" in /f"},
        {"02d pads", Sprintf("Error #%02d: %s\n", 1, "x"), "Error #01: x\n"},
        {"02d wide enough", Sprintf("%02d", 123), "123"},
        {"02d negative", Sprintf("%02d|%03d", -5, -5), "-5|-05"},
        {"width pads with blanks", Sprintf("%2d|%5s|%-5s|", 7, "ab", "ab"), " 7|   ab|ab   |"},
        {"width counts characters", Sprintf("%3s|%8s", "\u00b5", "1.5\u00b5s"),
         "  \u00b5|   1.5\u00b5s"},
        {"minus beats zero", Sprintf("%-03d|", 5), "5  |"},
        {"percent", Sprintf("100%% of %d", 3), "100% of 3"},
        {"no placeholders", Sprintf("plain\n"), "plain\n"},
        {"several", Sprintf("[%s] %s %s %s %d %s", "t", "GET", "/p", "1.2.3.4", 200, "1.5s"),
         "[t] GET /p 1.2.3.4 200 1.5s"},
    });
}

// A wrong call must still produce a line that shows the mistake, never crash.
TEST(Sprintf, MismatchesStayVisible) {
    // Each wrong call leaves a marker in the output: MISSING for absent arguments, the argument's
    // type and value for a mismatch or unknown letter, NOVERB when the format ends inside a
    // placeholder, and EXTRA listing unused arguments. A width too large for an integer yields
    // exactly 1024 characters.
    expectAll({
        {"missing", Sprintf("a %d b %s"), "a %!d(MISSING) b %!s(MISSING)"},
        {"missing second", Sprintf("%s %s", "x"), "x %!s(MISSING)"},
        {"text for d", Sprintf("%d", "abc"), "%!d(string=abc)"},
        {"number for s", Sprintf("%s", -5), "%!s(int=-5)"},
        {"number for q", Sprintf("%q", 5U), "%!q(uint=5)"},
        {"unknown letter", Sprintf("%z", 1), "%!z(int=1)"},
        {"unknown letter missing", Sprintf("%z"), "%!z(MISSING)"},
        {"lone percent at end", Sprintf("abc%"), "abc%!(NOVERB)"},
        {"width without letter", Sprintf("abc%02"), "abc%!(NOVERB)"},
        {"extra", Sprintf("a", 1, "x"), "a%!(EXTRA int=1, string=x)"},
        {"huge width is capped", std::to_string(Sprintf("%999999999999999999999d", 1).size()),
         "1024"},
    });
}

TEST(Quote, Escapes) {
    expectAll({
        {"empty", Quote(""), R"("")"},
        {"plain", Quote("{1234 0}"), R"("{1234 0}")"},
        {"quote and backslash", Quote(R"(a"b\c)"), R"("a\"b\\c")"},
        {"named controls", Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
        {"other controls and DEL", Quote(std::string("\x00\x01\x1b\x1f\x7f", 5)),
         R"("\x00\x01\x1b\x1f\x7f")"},
        {"waldo content with line feed", Quote("{}\n"), R"("{}\n")"},
        {"printable non-ASCII", Quote("h\u00e9llo \u2603 \U0001F600 \u00b5"),
         "\"h\u00e9llo \u2603 \U0001F600 \u00b5\""},
        {"combining mark and variation selector", Quote("e\u0301\U000E0100"),
         "\"e\u0301\U000E0100\""},
        {"valid U+FFFD stays", Quote("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
        {"C1 control", Quote("\u0085"), R"("\u0085")"},
        {"no-break space", Quote("a\u00a0b"), R"("a\u00a0b")"},
        {"ideographic space", Quote("\u3000"), R"("\u3000")"},
        {"soft hyphen", Quote("\u00ad"), R"("\u00ad")"},
        {"zero width space", Quote("\u200b"), R"("\u200b")"},
        {"line and paragraph separator", Quote("\u2028\u2029"), R"("\u2028\u2029")"},
        {"byte order mark", Quote("\ufeff"), R"("\ufeff")"},
        {"private use", Quote("\ue000"), R"("\ue000")"},
        {"noncharacter", Quote("\ufdd0\uffff"), R"("\ufdd0\uffff")"},
        {"astral format char", Quote("\U000E0001"), R"("\U000e0001")"},
        {"astral private use", Quote("\U0010FFFD"), R"("\U0010fffd")"},
        {"unassigned plane", Quote("\U00050000"), R"("\U00050000")"},
    });
}

// Bytes that do not start a valid UTF-8 sequence become \xNN one at a time. This covers overlong
// forms, surrogates, values above U+10FFFF and sequences cut short. Decoding resumes at the next
// byte, so "é" after a stray 0xff is kept as text.
TEST(Quote, InvalidUtf8IsEscapedPerByte) {
    expectAll({
        {"lone high byte", Quote("a\xff"), R"("a\xff")"},
        {"stray continuation", Quote("a\x80z"), R"("a\x80z")"},
        {"truncated at end", Quote("\xe2\x82"), R"("\xe2\x82")"},
        {"truncated before ASCII",
         Quote("\xe2\x82"
               "A"),
         R"("\xe2\x82A")"},
        {"overlong slash", Quote("\xc0\xaf"), R"("\xc0\xaf")"},
        {"overlong three bytes", Quote("\xe0\x80\xaf"), R"("\xe0\x80\xaf")"},
        {"surrogate", Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},
        {"above U+10FFFF", Quote("\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")"},
        {"valid after invalid", Quote("\xff\u00e9"), "\"\\xff\u00e9\""},
        {"four-byte truncated", Quote("\xf0\x9f\x98"), R"("\xf0\x9f\x98")"},
    });
}

// The unit follows the magnitude: below 1µs in ns, below 1ms in µs, below 1s in ms, below a minute
// in seconds, and from there h, m and s together. Fractions drop trailing zeros, e.g. 1'234'567 ns
// gives 1.234567ms, and 60s still prints "1m0s".
TEST(FormatDuration, Units) {
    // Builds a duration from a raw nanosecond count, for values that chrono literals cannot write.
    const auto ns = [](std::int64_t n) { return FormatDuration(std::chrono::nanoseconds(n)); };
    // The min case is one nanosecond larger in magnitude than max, which shows only in its last
    // digit.
    expectAll({
        {"zero", ns(0), "0s"},
        {"one ns", ns(1), "1ns"},
        {"ns", ns(850), "850ns"},
        {"below micro", ns(999), "999ns"},
        {"one micro", ns(1'000), "1\u00b5s"},
        {"micro fraction", ns(12'500), "12.5\u00b5s"},
        {"below milli", ns(999'999), "999.999\u00b5s"},
        {"one milli", FormatDuration(1ms), "1ms"},
        {"milli fraction", ns(1'234'567), "1.234567ms"},
        {"milli leading zero in fraction", ns(1'000'001), "1.000001ms"},
        {"below second", ns(999'999'999), "999.999999ms"},
        {"one second", FormatDuration(1s), "1s"},
        {"second fraction", FormatDuration(1500ms), "1.5s"},
        {"nanosecond fraction", ns(4'000'000'001), "4.000000001s"},
        {"one minute", FormatDuration(60s), "1m0s"},
        {"minute fraction", FormatDuration(60s + 250ms), "1m0.25s"},
        {"one hour", FormatDuration(1h), "1h0m0s"},
        {"hms", FormatDuration(1h + 2min + 3500ms), "1h2m3.5s"},
        {"many hours", FormatDuration(100h), "100h0m0s"},
        {"negative seconds", FormatDuration(-1500ms), "-1.5s"},
        {"negative ns", ns(-850), "-850ns"},
        {"max", ns(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {"min", ns(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    });
}

// Sets TZ for one test and puts the previous value back afterwards.
class LocalTime : public ::testing::Test {
protected:
    // Remembers TZ only when it is set; an empty previous_ means TearDown unsets it.
    void SetUp() override {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
    }
    // tzset after restoring makes later tests in the process see the original zone again.
    void TearDown() override {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // UTC needs no zone file. Other zones must exist in the system tzdata, or the case fails with
    // a message naming the zone.
    static void UseZone(const std::string& zone) {
        ASSERT_TRUE(zone == "UTC" || std::filesystem::exists("/usr/share/zoneinfo/" + zone))
            << "tzdata lacks " << zone;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }

private:
    // The TZ value found at SetUp, or empty when TZ was unset.
    std::optional<std::string> previous_;
};

// Turns a UTC calendar date, time of day and optional milliseconds into a system_clock time point.
std::chrono::system_clock::time_point utc(std::chrono::year_month_day day,
                                          std::chrono::seconds time,
                                          std::chrono::milliseconds extra = 0ms) {
    return std::chrono::sys_days(day) + time + extra;
}

// Each row gives one instant and one zone with the four renderings expected there. Berlin shows
// +01:00 in December and +02:00 in July, and syslog pads a one-digit day with a blank ("Jul  7").
// The 999ms case must not round up into the next second. Kolkata shows a date change: 20:00 UTC on
// Dec 31 plus 5:30 gives 01:30 on Jan 1, 2027.
TEST_F(LocalTime, AllFormatsUnderFixedZones) {
    using std::chrono::December;
    using std::chrono::July;
    using std::chrono::year;
    struct Case {
        std::string zone;
        std::chrono::system_clock::time_point when;
        std::string log_prefix, rfc3339, access, syslog;
    };
    const std::vector<Case> cases = {
        {"UTC", utc(year(2026) / December / 17, 3h + 4min + 5s), "2026/12/17 03:04:05 ",
         "2026-12-17T03:04:05Z", "2026/12/17 - 03:04:05", "Dec 17 03:04:05"},
        {"UTC", utc(year(2026) / July / 7, 23h + 59min + 59s, 999ms), "2026/07/07 23:59:59 ",
         "2026-07-07T23:59:59Z", "2026/07/07 - 23:59:59", "Jul  7 23:59:59"},
        {"Europe/Berlin", utc(year(2026) / December / 7, 3h + 4min + 5s), "2026/12/07 04:04:05 ",
         "2026-12-07T04:04:05+01:00", "2026/12/07 - 04:04:05", "Dec  7 04:04:05"},
        {"Europe/Berlin", utc(year(2026) / July / 7, 3h + 4min + 5s), "2026/07/07 05:04:05 ",
         "2026-07-07T05:04:05+02:00", "2026/07/07 - 05:04:05", "Jul  7 05:04:05"},
        {"Asia/Kolkata", utc(year(2026) / December / 31, 20h), "2027/01/01 01:30:00 ",
         "2027-01-01T01:30:00+05:30", "2027/01/01 - 01:30:00", "Jan  1 01:30:00"},
        {"America/New_York", utc(year(2026) / December / 17, 3h + 4min + 5s),
         "2026/12/16 22:04:05 ", "2026-12-16T22:04:05-05:00", "2026/12/16 - 22:04:05",
         "Dec 16 22:04:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.rfc3339);
        // Switches the zone before every row, so rows may mix zones in any order.
        UseZone(c.zone);
        EXPECT_EQ(FormatLogPrefix(c.when), c.log_prefix);
        EXPECT_EQ(FormatRfc3339Local(c.when), c.rfc3339);
        EXPECT_EQ(FormatAccessTime(c.when), c.access);
        EXPECT_EQ(FormatSyslogTime(c.when), c.syslog);
    }
}

// Times before the epoch must round down to their second, not up.
TEST_F(LocalTime, SubSecondBeforeEpochRoundsDown) {
    UseZone("UTC");
    // One millisecond before the epoch must print 23:59:59 of the previous day; truncating toward
    // zero would print 00:00:00 of 1970 instead.
    const auto when = std::chrono::system_clock::time_point{} - 1ms;
    EXPECT_EQ(FormatRfc3339Local(when), "1969-12-31T23:59:59Z");
}

} // namespace
} // namespace vorlan::base
