// The waldo parser on any file content, checked against the standard library's own reading of
// the piece it parses, and against the position text that the shipper writes back.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-tail/waldo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;
    const std::string_view content = vorlan::fuzz::AsText(data, size);
    const auto parsed = vorlan::tail::ParseWaldo(content);

    // The reference reading skips the first byte and takes everything up to the first blank. For
    // example, "a-7 9" gives the piece "-7", and "a12" gives "12".
    const std::string_view rest = content.empty() ? content : content.substr(1);
    const std::string_view piece = rest.substr(0, rest.find(' '));
    // from_chars takes no "+"; a "-" left after removing it would be a second sign.
    std::string_view digits = piece;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) {
            digits = "x";
        }
    }
    std::int64_t reference = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), reference);
    // The reference accepts only when the whole piece is consumed; "12a" stops early and is
    // rejected.
    const bool reference_ok = error == std::errc() && end == digits.data() + digits.size();

    // Content under 3 bytes must fail as too short, whatever the reference made of the piece.
    if (size < 3) {
        Check(!parsed && parsed.error().message.starts_with("Waldo file is corrupt (too short): "),
              "content under 3 bytes is too short");
        return 0;
    }
    if (!parsed) {
        Check(!reference_ok, "a piece the standard library reads parses", piece);
        // from_chars reports out of range with its end at the end of the piece when every
        // character is a digit but the value does not fit in int64_t. Any other rejection is
        // expected to give the invalid-syntax reason.
        const bool out_of_range =
            error == std::errc::result_out_of_range && end == digits.data() + digits.size();
        const std::string_view reason = out_of_range ? "value out of range\n" : "invalid syntax\n";
        Check(parsed.error().message.starts_with("Waldo file has invalid position ") &&
                  parsed.error().message.ends_with(reason),
              "a bad piece gives the invalid-position message with its reason",
              parsed.error().message);
        return 0;
    }
    Check(reference_ok && reference == parsed->offset, "the offset is the standard library's",
          piece);
    Check(parsed->first_piece == piece, "the piece is what precedes the first blank");

    // The text the shipper writes back for this offset must parse to the same offset, which ties
    // ParseWaldo and PositionText together.
    const auto round_trip = vorlan::tail::ParseWaldo(vorlan::tail::PositionText(parsed->offset, 0));
    Check(round_trip && round_trip->offset == parsed->offset,
          "the position text written back reads as the same offset");
    return 0;
}
