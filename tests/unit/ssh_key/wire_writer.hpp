// Test-side builders of SSH wire data: crafted key blobs, certificates and base64 text.
// Written independently of the reader under test; base64 comes from OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace vorlan::ssh::test {

using Blob = std::vector<std::uint8_t>;

// Appends SSH wire encodings to `bytes`. Every method returns *this, so calls chain, and the
// finished buffer is taken from `bytes`.
class WireWriter {
public:
    WireWriter& U8(std::uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    WireWriter& U32(std::uint32_t value) {
        // Shifts of 24, 16, 8 and 0 emit the most significant byte first: 0x01020304 becomes 01 02
        // 03 04.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
        return *this;
    }
    WireWriter& U64(std::uint64_t value) {
        // The high half is written first, so 0x1122334455667788 becomes 11 22 33 44 55 66 77 88.
        U32(static_cast<std::uint32_t>(value >> 32));
        return U32(static_cast<std::uint32_t>(value));
    }
    WireWriter& String(const Blob& value) {
        U32(static_cast<std::uint32_t>(value.size()));
        return Raw(value);
    }
    WireWriter& String(std::string_view value) { return String(Blob(value.begin(), value.end())); }
    // A non-negative magnitude as an mpint, with the zero byte that a set high bit needs.
    WireWriter& Mpint(const Blob& magnitude) {
        Blob value;
        // A magnitude starting with 0x80 or more would read as negative, so {0x80,0x01} is written
        // as {0x00,0x80,0x01}. An empty magnitude becomes an empty string, which is zero.
        if (!magnitude.empty() && (magnitude[0] & 0x80U) != 0) {
            value.push_back(0);
        }
        value.insert(value.end(), magnitude.begin(), magnitude.end());
        return String(value);
    }
    WireWriter& Raw(const Blob& value) {
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }

    Blob bytes;
};

// `a` is taken by value so it can be extended and returned without a second copy.
inline Blob Concat(Blob a, const Blob& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string Base64(const Blob& blob) {
    // The buffer holds four characters per started 3-byte group, plus one for the NUL that
    // EVP_EncodeBlock writes. For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9. The output has no
    // line breaks.
    std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), blob.data(),
                                        static_cast<int>(blob.size()));
    // `written` excludes the NUL, so the resize leaves only the base64 text.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// A magnitude of exactly `bits` bits (top bit set), odd, with a varied middle.
inline Blob Number(std::size_t bits) {
    // The number has ceil(bits / 8) bytes of 0x5A. The first byte is then replaced by just bit
    // (bits - 1) % 8. For 1000 bits that is 125 bytes starting 0x80; for 1020 bits it is 128 bytes
    // starting 0x08. The last byte becomes 0x5B. `bits` must be at least 1, since front() is used.
    Blob value((bits + 7) / 8, 0x5A);
    const unsigned top_bit = static_cast<unsigned>((bits - 1) % 8);
    value.front() = static_cast<std::uint8_t>(1U << top_bit);
    value.back() |= 1U;
    return value;
}

// Big-endian bytes of `word` with leading zero bytes left out. 0 gives an empty blob, and
// 0x00010001 gives {0x01,0x00,0x01}: once a byte is kept, later zero bytes are kept too.
inline Blob NumberFromWord(std::uint32_t word) {
    Blob value;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!value.empty() || (word >> shift) != 0) {
            value.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    return value;
}

// The curve's generator, encoded in `form`: a point that is certainly on the curve.
inline Blob CurveGenerator(int nid, point_conversion_form_t form = POINT_CONVERSION_UNCOMPRESSED) {
    const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid),
                                                                    &EC_GROUP_free);
    const EC_POINT* generator = EC_GROUP_get0_generator(group.get());
    // The first EC_POINT_point2oct call, with a null buffer, returns the encoded length. The
    // second fills the buffer of that size.
    Blob out(EC_POINT_point2oct(group.get(), generator, form, nullptr, 0, nullptr));
    EC_POINT_point2oct(group.get(), generator, form, out.data(), out.size(), nullptr);
    return out;
}

// Bytes 0x30, 0x31, … so that each position is distinguishable.
inline Blob Ed25519Bytes(std::size_t size = 32) {
    Blob key(size);
    for (std::size_t i = 0; i < size; ++i) {
        key[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    return key;
}

// Field builders: the bytes that follow the algorithm name (plain) or the nonce (certificate).
inline Blob RsaFields(const Blob& e = {0x01, 0x00, 0x01}, const Blob& n = Number(2048)) {
    // e comes before n. The default 2048-bit n has its top bit set, so Mpint prepends a zero byte.
    return WireWriter().Mpint(e).Mpint(n).bytes;
}
inline Blob DssFields(const Blob& p = Number(1024), const Blob& q = Number(160),
                      const Blob& g = Number(1000), const Blob& y = Number(1020)) {
    return WireWriter().Mpint(p).Mpint(q).Mpint(g).Mpint(y).bytes;
}
inline Blob EcdsaFields(std::string_view curve, const Blob& point) {
    return WireWriter().String(curve).String(point).bytes;
}
inline Blob Ed25519Fields(const Blob& key = Ed25519Bytes()) {
    return WireWriter().String(key).bytes;
}

// The fields follow the name directly, with no length of their own around them.
inline Blob PlainKey(std::string_view name, const Blob& fields) {
    return WireWriter().String(name).Raw(fields).bytes;
}
inline Blob Ed25519Key() {
    return PlainKey("ssh-ed25519", Ed25519Fields());
}

using NamedData = std::vector<std::pair<std::string, Blob>>;

// Each option is a name string followed by its data as a string. Critical options pass data that
// is itself a wire string, so it ends up length-prefixed twice. Extensions pass empty data, which
// becomes a zero length.
inline Blob PackOptions(const NamedData& options) {
    WireWriter packed;
    for (const auto& [name, data] : options) {
        packed.String(name).String(data);
    }
    return packed.bytes;
}

inline Blob PackStrings(const std::vector<std::string>& values) {
    WireWriter packed;
    for (const auto& value : values) {
        packed.String(value);
    }
    return packed.bytes;
}

// An OpenSSH certificate, valid as built; tests change one field to make it faulty.
struct Certificate {
    std::string name = "ssh-ed25519-cert-v01@openssh.com";
    Blob key_fields = Ed25519Fields();
    std::uint64_t serial = 42;
    std::uint32_t type = 1;
    std::string key_id = "test-cert";
    Blob principals = PackStrings({"alice", "bob"});
    Blob critical_options =
        PackOptions({{"force-command", WireWriter().String("/usr/bin/true").bytes},
                     {"source-address", WireWriter().String("127.0.0.1/32").bytes}});
    Blob extensions = PackOptions({{"permit-X11-forwarding", {}}, {"permit-pty", {}}});
    // Left empty, it encodes as a zero-length string.
    Blob reserved;
    Blob signature_key = Ed25519Key();
    Blob signature = WireWriter().String("ssh-ed25519").String(Blob(64, 0x77)).bytes;

    // The field order is: name; a 32-byte nonce of 0xA5; the key fields, unwrapped; serial; type;
    // key id; principals; a validity from 0 to the largest u64; critical options; extensions;
    // reserved; signature key; signature. Blobs passed to String() gain a length prefix around
    // data that may already be wire-encoded.
    Blob Build() const {
        return WireWriter()
            .String(name)
            .String(Blob(32, 0xA5))
            .Raw(key_fields)
            .U64(serial)
            .U32(type)
            .String(key_id)
            .String(principals)
            .U64(0)
            .U64(~std::uint64_t{0})
            .String(critical_options)
            .String(extensions)
            .String(reserved)
            .String(signature_key)
            .String(signature)
            .bytes;
    }
};

} // namespace vorlan::ssh::test
