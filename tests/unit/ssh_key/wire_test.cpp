// Strict base64 and the bounds-checked wire reader.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/ssh_key/wire_writer.hpp"
#include "vorlan-ssh/ssh_wire.hpp"

namespace vorlan::ssh {
namespace {

using test::Base64;
using test::Blob;
using test::WireWriter;

// Each case decodes `input` and compares the bytes with `want`. Padding is required, so the length
// must be a multiple of four. Bits left over after the last byte are ignored: "AB==" still gives a
// single 0x00. Worked example: "+/8=" is 62, 63, 60, i.e. 111110 111111 111100, whose first 16
// bits are 0xFB 0xFF.
TEST(DecodeBase64, AcceptsOnlyPaddedStandardAlphabet) {
    struct Case {
        std::string name;
        std::string input;
        std::optional<Blob> want; // nullopt: must fail
    };
    const std::vector<Case> cases = {
        {"empty", "", Blob{}},
        {"two pad chars", "AA==", Blob{0x00}},
        {"one pad char", "AAE=", Blob{0x00, 0x01}},
        {"no padding needed", "AAEC", Blob{0x00, 0x01, 0x02}},
        {"plus and slash", "+/8=", Blob{0xFB, 0xFF}},
        {"all alphabet classes", "Tm9aOSs/", Blob{0x4E, 0x6F, 0x5A, 0x39, 0x2B, 0x3F}},
        {"nonzero pad bits", "AB==", Blob{0x00}},
        {"missing padding", "AA", std::nullopt},
        {"missing one pad char", "AAE", std::nullopt},
        {"single char", "A", std::nullopt},
        {"three pad chars", "A===", std::nullopt},
        {"only padding", "====", std::nullopt},
        {"pad inside last group", "AA=A", std::nullopt},
        {"padding before more groups", "AA==AAAA", std::nullopt},
        {"url-safe alphabet", "-_8=", std::nullopt},
        {"blank inside", "AA AAA==", std::nullopt},
        {"line feed inside", "AAAA\nAAA", std::nullopt},
        {"non-ascii byte", "AAA\xC3", std::nullopt},
        {"nul byte", std::string("AA\0A", 4), std::nullopt},
    };
    // SCOPED_TRACE adds the case name to any failure inside the loop, so a failing row can be
    // identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = DecodeBase64(c.input);
        if (c.want) {
            // The streamed message is evaluated only when the assertion fails, so error() is
            // called only on a result that has no value.
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            // For rejected inputs only the absence of a value is checked, not which message
            // explains it.
            EXPECT_FALSE(got.has_value());
        }
    }
}

// Decoding the prefixes of 0..255 covers every byte value and every padding shape. 254, 255 and
// 256 leave 2, 0 and 1 bytes after the last full group, which gives one '=', none, and "==". The
// encoder is OpenSSL's, so the decoder is checked against an independent implementation.
TEST(DecodeBase64, RoundTripsEveryByteValue) {
    Blob all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t size : {254U, 255U, 256U}) {
        const Blob input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
        const auto got = DecodeBase64(Base64(input));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, input);
    }
}

// Blobs of exactly kMaxKeyBlobSize bytes decode, and one byte more is refused.
TEST(DecodeBase64, RejectsDataBeyondTheSizeLimit) {
    EXPECT_TRUE(DecodeBase64(Base64(Blob(kMaxKeyBlobSize, 1))).has_value());
    EXPECT_FALSE(DecodeBase64(Base64(Blob(kMaxKeyBlobSize + 1, 1))).has_value());
    // The limit is checked on the length alone, before any character is looked at.
    EXPECT_FALSE(DecodeBase64(std::string(std::size_t{4} * 1024 * 1024, 'A')).has_value());
    // The second argument lowers the limit. "AAAA" decodes to 3 bytes, which fits a limit of 3.
    // "AAAAAA==" decodes to 3 + 1 = 4 bytes and is refused.
    EXPECT_TRUE(DecodeBase64("AAAA", 3).has_value());
    EXPECT_FALSE(DecodeBase64("AAAAAA==", 3).has_value());
}

// The writer emits fields in the same order the reader consumes them. Integers are big-endian, and
// a string is a u32 length followed by its bytes, so the empty string is four zero bytes. The text
// arguments are field labels that prefix error messages. Reading past the end fails instead of
// returning a value.
TEST(WireReader, ReadsBigEndianFieldsInOrder) {
    const Blob data = WireWriter()
                          .U8(0xAB)
                          .U32(0x01020304)
                          .U64(0x1122334455667788)
                          .String("xyz")
                          .String("")
                          .bytes;
    WireReader reader(data);
    EXPECT_EQ(reader.ReadU8("a").value(), 0xAB);
    EXPECT_EQ(reader.ReadU32("b").value(), 0x01020304U);
    EXPECT_EQ(reader.ReadU64("c").value(), 0x1122334455667788U);
    // ReadString's result is a byte range, so it is copied into a std::string for the comparison.
    const auto text = reader.ReadString("d").value();
    EXPECT_EQ(std::string(text.begin(), text.end()), "xyz");
    EXPECT_TRUE(reader.ReadString("e").value().empty());
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_FALSE(reader.ReadU8("f").has_value());
}

// Every read here asks for more bytes than the data holds. The error is "<label>: <reason>", and
// Remaining() must still equal the whole input. So a failed string read does not consume even its
// length prefix.
TEST(WireReader, ShortReadsFailWithoutMoving) {
    enum class Read { kU32, kU64, kString };
    struct Case {
        std::string name;
        Read read;
        Blob data;
        std::string want_error;
    };
    // The string cases fail in two ways: a missing length field ("truncated"), or a length larger
    // than the bytes that follow ("length exceeds data"). Examples are 4 against 3 bytes, and
    // 0xFFFFFFFF against 1 byte.
    const std::vector<Case> cases = {
        {"u32 from three bytes", Read::kU32, {0, 0, 1}, "field: truncated"},
        {"u64 from seven bytes", Read::kU64, Blob(7, 0), "field: truncated"},
        {"string without its length", Read::kString, {0, 0}, "field: truncated"},
        {"string length beyond data", Read::kString, WireWriter().U32(4).Raw({'a', 'b', 'c'}).bytes,
         "field: length exceeds data"},
        {"string length near 2^32", Read::kString, WireWriter().U32(0xFFFFFFFF).Raw({'a'}).bytes,
         "field: length exceeds data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireReader reader(c.data);
        // The lambda is generic because the three reads return different value types. "<no error>"
        // makes an unexpected success visible in the comparison.
        const auto error_of = [](const auto& result) {
            return result ? std::string("<no error>") : result.error().message;
        };
        std::string error;
        switch (c.read) {
        case Read::kU32:
            error = error_of(reader.ReadU32("field"));
            break;
        case Read::kU64:
            error = error_of(reader.ReadU64("field"));
            break;
        case Read::kString:
            error = error_of(reader.ReadString("field"));
            break;
        }
        EXPECT_EQ(error, c.want_error);
        EXPECT_EQ(reader.Remaining(), c.data.size());
    }
}

// An mpint is a string holding a two's-complement number. The reader returns its magnitude with
// leading zero bytes removed, so {0x00,0x00,0x01,0x00,0x01} becomes {0x01,0x00,0x01}. Zero,
// written as an empty string or as a single 0x00, becomes an empty magnitude. A first byte with
// the high bit set means negative and fails as "n: negative".
TEST(WireReader, MpintRejectsNegativeAndDropsLeadingZeros) {
    struct Case {
        std::string name;
        Blob encoded;             // the string's content
        std::optional<Blob> want; // magnitude; nullopt: must fail
    };
    const std::vector<Case> cases = {
        {"zero as empty string", {}, Blob{}},
        {"zero with a zero byte", {0x00}, Blob{}},
        {"sign byte before high bit", {0x00, 0x80, 0x01}, Blob{0x80, 0x01}},
        {"several leading zeros", {0x00, 0x00, 0x01, 0x00, 0x01}, Blob{0x01, 0x00, 0x01}},
        {"high bit set is negative", {0x80, 0x01}, std::nullopt},
        {"minus one", {0xFF}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ReadMpint reads a length-prefixed string, so each case's content is wrapped with
        // String() first.
        const Blob data = WireWriter().String(c.encoded).bytes;
        WireReader reader(data);
        const auto got = reader.ReadMpint("n");
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(Blob(got->begin(), got->end()), *c.want);
            // AtEnd confirms the dropped leading zeros were still consumed from the input.
            EXPECT_TRUE(reader.AtEnd());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, "n: negative");
        }
    }
}

} // namespace
} // namespace vorlan::ssh
