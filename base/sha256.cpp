/*
 * Hashes a byte string with OpenSSL's one-shot SHA256 and spells the 32-byte digest as lowercase
 * hex.
 */
#include "base/sha256.hpp"

#include <array>
#include <cstdlib>

#include <openssl/sha.h>

namespace vorlan::base {

std::string Sha256Hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    if (SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data()) ==
        nullptr) {
        std::abort();
    }
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        // The high nibble comes first, so byte 0x3c becomes "3c".
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0xFu]);
    }
    return hex;
}

} // namespace vorlan::base
