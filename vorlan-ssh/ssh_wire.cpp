/*
 * Decodes base64 key text and reads SSH wire-format fields from the resulting bytes. WireReader
 * walks a byte span with a position. Integers are big-endian, strings carry a four-byte length
 * prefix, and mpints are strings checked for sign with their leading zero bytes removed. A failed
 * read leaves the position where it was, and each failure message names the field as "what:
 * problem".
 */
#include "vorlan-ssh/ssh_wire.hpp"

#include <array>
#include <string>

namespace vorlan::ssh {

namespace {

// 0xFF lies outside the values 0 to 63 that the alphabet maps to, so it marks every other byte,
// '=' included.
constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotBase64);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

tl::unexpected<base::Error> failField(std::string_view what, std::string_view problem) {
    std::string message(what);
    message += ": ";
    message += problem;
    return base::Fail(std::move(message));
}

} // namespace

base::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, std::size_t max_size) {
    if (text.size() % 4 != 0) {
        return base::Fail("base64: length not a multiple of 4");
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // Non-empty text has at least four characters here, so reading the second-to-last one
        // stays in range.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    // For 8 characters ending in one '=', this is 8/4*3-1 = 5 bytes, and the limit is checked
    // before any decoding.
    const std::size_t decoded_size = text.size() / 4 * 3 - padding;
    if (decoded_size > max_size) {
        return base::Fail("base64: decoded data too large");
    }

    std::vector<std::uint8_t> out;
    out.reserve(decoded_size);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t group_padding = i + 4 == text.size() ? padding : 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint32_t value = 0;
            // Padding positions of the last group add zero bits, while '=' anywhere else fails as
            // an invalid character.
            if (j < 4 - group_padding) {
                value = kBase64Values[static_cast<unsigned char>(text[i + j])];
                if (value == kNotBase64) {
                    return base::Fail("base64: invalid character");
                }
            }
            group = (group << 6) | value;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (group_padding < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (group_padding < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

base::Result<std::uint8_t> WireReader::ReadU8(std::string_view what) {
    if (Remaining() < 1) {
        return failField(what, "truncated");
    }
    return data_[pos_++];
}

base::Result<std::uint32_t> WireReader::ReadU32(std::string_view what) {
    if (Remaining() < 4) {
        return failField(what, "truncated");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // For example, the bytes 00 00 01 02 read as 258.
        value = (value << 8) | data_[pos_++];
    }
    return value;
}

base::Result<std::uint64_t> WireReader::ReadU64(std::string_view what) {
    if (Remaining() < 8) {
        return failField(what, "truncated");
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | data_[pos_++];
    }
    return value;
}

base::Result<Bytes> WireReader::ReadString(std::string_view what) {
    const std::size_t start = pos_;
    const auto length = ReadU32(what);
    if (!length) {
        return tl::unexpected(length.error());
    }
    if (*length > Remaining()) {
        pos_ = start;
        return failField(what, "length exceeds data");
    }
    const Bytes value = data_.subspan(pos_, *length);
    pos_ += *length;
    return value;
}

base::Result<Bytes> WireReader::ReadMpint(std::string_view what) {
    const std::size_t start = pos_;
    auto value = ReadString(what);
    if (!value) {
        return value;
    }
    // A set top bit marks a negative mpint, so a positive value with that bit set must carry a
    // leading 00 byte.
    if (!value->empty() && ((*value)[0] & 0x80U) != 0) {
        pos_ = start;
        return failField(what, "negative");
    }
    std::size_t zeros = 0;
    while (zeros < value->size() && (*value)[zeros] == 0) {
        ++zeros;
    }
    // Leading zeros are stripped, so 00 80 yields the single byte 80, and an empty string yields
    // an empty span for zero.
    return value->subspan(zeros);
}

} // namespace vorlan::ssh
