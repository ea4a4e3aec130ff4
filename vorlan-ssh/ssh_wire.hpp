// Bounds-checked reading of SSH key data: strict base64 and the wire encodings of RFC 4251.
// Both face bytes from the network, so every read checks the remaining length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorlan::ssh {

using Bytes = std::span<const std::uint8_t>;

// Largest decoded key blob accepted. An 8192-bit RSA certificate signed by an 8192-bit RSA
// key stays under 4 KiB, so real keys fit easily while hostile input stays cheap to reject.
inline constexpr std::size_t kMaxKeyBlobSize = std::size_t{16} * 1024;

// Decodes standard base64: alphabet A-Z a-z 0-9 "+" "/", "=" padding up to a multiple of four
// characters. Fails on any other character, on missing or misplaced padding, and when the
// decoded size would exceed `max_size` (checked before anything is allocated). Pad bits need
// not be zero. Thread-safe.
base::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text,
                                                     std::size_t max_size = kMaxKeyBlobSize);

// A read cursor over SSH wire-encoded bytes. Each read names the field in `what`, which
// prefixes the error text; a failed read leaves the position unchanged. Returned views point
// into the buffer given to the constructor, which must outlive them. One cursor per thread.
class WireReader {
public:
    explicit WireReader(Bytes data) : data_(data) {}

    base::Result<std::uint8_t> ReadU8(std::string_view what);
    base::Result<std::uint32_t> ReadU32(std::string_view what);
    base::Result<std::uint64_t> ReadU64(std::string_view what);

    // A uint32 length followed by that many bytes.
    base::Result<Bytes> ReadString(std::string_view what);

    // A string holding a non-negative multiple-precision integer (two's complement, big
    // endian). Fails when the high bit of the first byte is set. Leading zero bytes are
    // accepted and dropped: the result is the magnitude, empty for zero.
    base::Result<Bytes> ReadMpint(std::string_view what);

    std::size_t Remaining() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    Bytes data_;
    std::size_t pos_ = 0;
};

} // namespace vorlan::ssh
