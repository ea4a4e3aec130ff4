/*
 * Checks that bytes form an SSH public key or certificate in wire format, and that text holds at
 * least one authorized_keys line carrying such a key. checkBlob looks the leading name up in
 * kAlgorithms and reads that kind's fields through a WireReader. For a certificate it also reads
 * the nonce and then the tail, where the signing key is checked through checkBlob again with
 * certificates refused. Every check returns a Result whose error names the field, and failIn
 * prefixes the enclosing field. The line reading tries each line as "type data comment" and then
 * with a leading options word, and it decodes the data word before handing it to
 * IsValidPublicKeyBlob.
 */
#include "vorlan-ssh/authorized_key.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "vorlan-ssh/ssh_wire.hpp"

namespace vorlan::ssh {

namespace {

using base::Fail;
using base::Result;

// Bounds that every real key meets: larger RSA moduli and exponents only make verification
// slow, and DSA keys for SSH exist in one size alone.
constexpr std::size_t kMaxRsaModulusBits = 8192;
// 65537 is 0x010001 on the wire: (3 - 1) * 8 + 1 = 17 bits, well within the bound.
constexpr std::size_t kMaxRsaExponentBits = 24;
constexpr std::size_t kDsaPBits = 1024;
constexpr std::size_t kDsaQBits = 160;
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::uint8_t kUncompressedPoint = 0x04;
constexpr std::uint32_t kUserCertificate = 1;
constexpr std::uint32_t kHostCertificate = 2;

// Selects the field layout read after the name. The sk kinds have the plain layout followed by an
// application string.
enum class KeyKind { kRsa, kDss, kEcdsa, kEd25519, kSkEcdsa, kSkEd25519 };

// The name must equal the curve string repeated inside the blob. The nid selects the curve in
// OpenSSL.
struct Curve {
    std::string_view name;
    int nid;
};

constexpr Curve kNistP256{"nistp256", NID_X9_62_prime256v1};
constexpr Curve kNistP384{"nistp384", NID_secp384r1};
constexpr Curve kNistP521{"nistp521", NID_secp521r1};

// When certificate is set, a nonce is read before the key fields and the certificate tail is read
// after them.
struct Algorithm {
    std::string_view name;
    KeyKind kind;
    const Curve* curve; // the ECDSA kinds only
    bool certificate;
};

// Signature algorithm names such as rsa-sha2-256 are deliberately absent: they name no key
// format, and a blob carrying one is malformed.
constexpr auto kAlgorithms = std::to_array<Algorithm>({
    {"ssh-rsa", KeyKind::kRsa, nullptr, false},
    {"ssh-dss", KeyKind::kDss, nullptr, false},
    {"ecdsa-sha2-nistp256", KeyKind::kEcdsa, &kNistP256, false},
    {"ecdsa-sha2-nistp384", KeyKind::kEcdsa, &kNistP384, false},
    {"ecdsa-sha2-nistp521", KeyKind::kEcdsa, &kNistP521, false},
    {"ssh-ed25519", KeyKind::kEd25519, nullptr, false},
    {"sk-ecdsa-sha2-nistp256@openssh.com", KeyKind::kSkEcdsa, &kNistP256, false},
    {"sk-ssh-ed25519@openssh.com", KeyKind::kSkEd25519, nullptr, false},
    {"ssh-rsa-cert-v01@openssh.com", KeyKind::kRsa, nullptr, true},
    {"ssh-dss-cert-v01@openssh.com", KeyKind::kDss, nullptr, true},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::kEcdsa, &kNistP256, true},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", KeyKind::kEcdsa, &kNistP384, true},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", KeyKind::kEcdsa, &kNistP521, true},
    {"ssh-ed25519-cert-v01@openssh.com", KeyKind::kEd25519, nullptr, true},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::kSkEcdsa, &kNistP256, true},
    {"sk-ssh-ed25519-cert-v01@openssh.com", KeyKind::kSkEd25519, nullptr, true},
});

// Deleters that let std::unique_ptr release OpenSSL objects on every return path of checkEcPoint.
struct EcGroupFree {
    void operator()(EC_GROUP* group) const noexcept { EC_GROUP_free(group); }
};
struct EcPointFree {
    void operator()(EC_POINT* point) const noexcept { EC_POINT_free(point); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};

// A view over the same bytes without a copy, valid only as long as the blob it views.
std::string_view asText(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Keeps the inner message and puts the enclosing field before it, for example "certificate
// principals: " followed by the reader's error.
template <typename T>
tl::unexpected<base::Error> failIn(std::string_view context, const Result<T>& failed) {
    std::string message(context);
    message += ": ";
    message += failed.error().message;
    return Fail(std::move(message));
}

template <typename T>
tl::unexpected<base::Error> forward(const Result<T>& failed) {
    return tl::unexpected(failed.error());
}

// A linear search with exact byte comparison. Unknown names, including signature-only algorithm
// names, give nullptr.
const Algorithm* findAlgorithm(Bytes name) {
    const auto found = std::find_if(kAlgorithms.begin(), kAlgorithms.end(),
                                    [&](const Algorithm& a) { return a.name == asText(name); });
    return found == kAlgorithms.end() ? nullptr : &*found;
}

// Security-key signatures append the authenticator's flags and counter to the plain form.
bool isSecurityKeySignature(Bytes algorithm) {
    // Certificate names give false here, so only the plain sk key names select the
    // flags-and-counter layout.
    const Algorithm* found = findAlgorithm(algorithm);
    return found != nullptr && !found->certificate &&
           (found->kind == KeyKind::kSkEcdsa || found->kind == KeyKind::kSkEd25519);
}

// Magnitudes as ReadMpint returns them: big endian, no leading zero bytes.
std::size_t bitLength(Bytes magnitude) {
    // Zero is encoded as no bytes and has zero bits. {0x01, 0x00, 0x01} gives 16 + bit_width(1) =
    // 17.
    if (magnitude.empty()) {
        return 0;
    }
    return (magnitude.size() - 1) * 8 +
           static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(magnitude[0])));
}

// Without leading zeros, a longer magnitude is always larger. Equal lengths compare byte by byte
// in big-endian order, so {0x02, 0x00} < {0x02, 0x01}.
bool magnitudeLess(Bytes a, Bytes b) {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The last byte is the least significant. Zero (empty) is even.
bool isOdd(Bytes magnitude) {
    return !magnitude.empty() && (magnitude.back() & 1U) != 0;
}

Result<void> checkRsa(WireReader& reader) {
    // The exponent comes before the modulus in an ssh-rsa key.
    const auto exponent = reader.ReadMpint("rsa exponent");
    if (!exponent) {
        return forward(exponent);
    }
    const auto modulus = reader.ReadMpint("rsa modulus");
    if (!modulus) {
        return forward(modulus);
    }
    // Order matters for the message. Exponent 0 is empty, so it fails as "even". Exponent 1 is odd
    // but has bit length 1, so it fails as "less than 3". Any odd exponent of at least 2 bits is
    // at least 3.
    if (bitLength(*exponent) > kMaxRsaExponentBits) {
        return Fail("rsa exponent: more than 24 bits");
    }
    if (!isOdd(*exponent)) {
        return Fail("rsa exponent: even");
    }
    if (bitLength(*exponent) < 2) {
        return Fail("rsa exponent: less than 3");
    }
    if (modulus->empty()) {
        return Fail("rsa modulus: zero");
    }
    if (bitLength(*modulus) > kMaxRsaModulusBits) {
        return Fail("rsa modulus: more than 8192 bits");
    }
    return {};
}

Result<void> checkDss(WireReader& reader) {
    // All four values are read before any range check, so a truncated blob reports the read
    // failure first.
    std::array<Bytes, 4> values; // p, q, g, y
    constexpr std::array<std::string_view, 4> kNames = {"dsa p", "dsa q", "dsa g", "dsa y"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto value = reader.ReadMpint(kNames[i]);
        if (!value) {
            return forward(value);
        }
        values[i] = *value;
    }
    const auto [p, q, g, y] = values;
    if (bitLength(p) != kDsaPBits) {
        return Fail("dsa p: not 1024 bits");
    }
    if (bitLength(q) != kDsaQBits) {
        return Fail("dsa q: not 160 bits");
    }
    // Empty means zero, so these checks require 0 < g < p and 0 < y < p.
    if (g.empty() || !magnitudeLess(g, p)) {
        return Fail("dsa g: not between 0 and p");
    }
    if (y.empty() || !magnitudeLess(y, p)) {
        return Fail("dsa y: not between 0 and p");
    }
    return {};
}

Result<void> checkEcPoint(Bytes point, int nid) {
    // If the group is missing, decoded stays null, so the single test below covers all three setup
    // failures.
    const std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(nid));
    const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    const std::unique_ptr<EC_POINT, EcPointFree> decoded(group ? EC_POINT_new(group.get())
                                                               : nullptr);
    if (!group || !ctx || !decoded) {
        ERR_clear_error();
        return Fail("ecdsa point: cannot set up the curve");
    }
    // OpenSSL also decodes compressed and hybrid points; an SSH key carries only the
    // uncompressed form, whose size is fixed by the curve.
    const auto field_bytes = (static_cast<std::size_t>(EC_GROUP_get_degree(group.get())) + 7) / 8;
    if (point.size() != 1 + 2 * field_bytes || point[0] != kUncompressedPoint) {
        return Fail("ecdsa point: not an uncompressed point of the curve's size");
    }
    // Short-circuit order: the curve and infinity tests run only on a point that decoded.
    const bool valid = EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(),
                                          ctx.get()) == 1 &&
                       EC_POINT_is_on_curve(group.get(), decoded.get(), ctx.get()) == 1 &&
                       EC_POINT_is_at_infinity(group.get(), decoded.get()) == 0;
    if (!valid) {
        // Left on this thread's error queue, the failure would be misreported by a later
        // TLS call.
        ERR_clear_error();
        return Fail("ecdsa point: not on the curve");
    }
    return {};
}

Result<void> checkEcdsa(WireReader& reader, const Curve& curve) {
    const auto curve_name = reader.ReadString("ecdsa curve");
    if (!curve_name) {
        return forward(curve_name);
    }
    // The curve named inside the blob must repeat the one implied by the key type name; for
    // example, nistp384 inside an ecdsa-sha2-nistp256 key fails.
    if (asText(*curve_name) != curve.name) {
        return Fail("ecdsa curve: does not match the key type");
    }
    const auto point = reader.ReadString("ecdsa point");
    if (!point) {
        return forward(point);
    }
    return checkEcPoint(*point, curve.nid);
}

Result<void> checkEd25519(WireReader& reader) {
    const auto key = reader.ReadString("ed25519 key");
    if (!key) {
        return forward(key);
    }
    // Only the length is checked for Ed25519 keys.
    if (key->size() != kEd25519KeySize) {
        return Fail("ed25519 key: not 32 bytes");
    }
    return {};
}

// The application string only has to be readable; its content is not inspected.
Result<void> checkApplication(WireReader& reader) {
    const auto application = reader.ReadString("security key application");
    if (!application) {
        return forward(application);
    }
    return {};
}

// The fields that follow the algorithm name in a plain key, or the nonce in a certificate.
Result<void> checkKeyFields(WireReader& reader, const Algorithm& algorithm) {
    switch (algorithm.kind) {
    case KeyKind::kRsa:
        return checkRsa(reader);
    case KeyKind::kDss:
        return checkDss(reader);
    case KeyKind::kEcdsa:
        return checkEcdsa(reader, *algorithm.curve);
    case KeyKind::kEd25519:
        return checkEd25519(reader);
    case KeyKind::kSkEcdsa: {
        const auto key = checkEcdsa(reader, *algorithm.curve);
        // Returns the key error unchanged; the application string is read only after the key
        // fields pass.
        return key ? checkApplication(reader) : key;
    }
    case KeyKind::kSkEd25519: {
        const auto key = checkEd25519(reader);
        return key ? checkApplication(reader) : key;
    }
    }
    // Reached only for a KeyKind value outside the enumerators the switch handles.
    return Fail("key type: unhandled");
}

// The principals field is itself a packed list of strings. An empty list passes, and each entry
// only has to be framed correctly.
Result<void> checkPrincipals(Bytes packed) {
    WireReader reader(packed);
    while (!reader.AtEnd()) {
        const auto principal = reader.ReadString("principal");
        if (!principal) {
            return forward(principal);
        }
    }
    return {};
}

// Critical options and extensions: name/data string pairs, names in strictly increasing
// byte order so that no option can appear twice with different data.
Result<void> checkOptionList(Bytes packed) {
    // The order test runs after the data is read, so a truncated pair reports the read failure
    // first.
    WireReader reader(packed);
    std::optional<Bytes> previous_name;
    while (!reader.AtEnd()) {
        const auto name = reader.ReadString("name");
        if (!name) {
            return forward(name);
        }
        const auto data = reader.ReadString("data");
        if (!data) {
            return forward(data);
        }
        // Byte order with a prefix counting as smaller: "a" then "b" passes, "a" then "a" fails,
        // and "permit-pty" before "permit-pty-x" passes.
        if (previous_name &&
            !std::lexicographical_compare(previous_name->begin(), previous_name->end(),
                                          name->begin(), name->end())) {
            return Fail("names not in strictly increasing order");
        }
        previous_name = *name;
    }
    return {};
}

// Checks framing only: the algorithm name decides whether flags and a counter follow the signature
// bytes, whose content is not inspected here. Nothing may follow them.
Result<void> checkSignature(Bytes signature) {
    WireReader reader(signature);
    const auto algorithm = reader.ReadString("algorithm");
    if (!algorithm) {
        return forward(algorithm);
    }
    const auto data = reader.ReadString("data");
    if (!data) {
        return forward(data);
    }
    if (isSecurityKeySignature(*algorithm)) {
        const auto flags = reader.ReadU8("flags");
        if (!flags) {
            return forward(flags);
        }
        const auto counter = reader.ReadU32("counter");
        if (!counter) {
            return forward(counter);
        }
    }
    if (!reader.AtEnd()) {
        return Fail("trailing bytes");
    }
    return {};
}

// Declared ahead because checkCertificateTail checks the signing key through checkBlob.
Result<void> checkBlob(Bytes blob, bool allow_certificate);

// Everything of a certificate after the base key's fields.
Result<void> checkCertificateTail(WireReader& reader) {
    // The fields are read in certificate order; each read advances the reader, so the order of the
    // statements below is the format.
    const auto serial = reader.ReadU64("certificate serial");
    if (!serial) {
        return forward(serial);
    }
    const auto type = reader.ReadU32("certificate type");
    if (!type) {
        return forward(type);
    }
    if (*type != kUserCertificate && *type != kHostCertificate) {
        return Fail("certificate type: neither user nor host");
    }
    const auto key_id = reader.ReadString("certificate key id");
    if (!key_id) {
        return forward(key_id);
    }
    const auto principals = reader.ReadString("certificate principals");
    if (!principals) {
        return forward(principals);
    }
    if (const auto checked = checkPrincipals(*principals); !checked) {
        return failIn("certificate principals", checked);
    }
    // The validity times are read so the reader advances past them; they are not compared with
    // each other or with the clock.
    const auto valid_after = reader.ReadU64("certificate valid after");
    if (!valid_after) {
        return forward(valid_after);
    }
    const auto valid_before = reader.ReadU64("certificate valid before");
    if (!valid_before) {
        return forward(valid_before);
    }
    const auto critical_options = reader.ReadString("certificate critical options");
    if (!critical_options) {
        return forward(critical_options);
    }
    if (const auto checked = checkOptionList(*critical_options); !checked) {
        return failIn("certificate critical options", checked);
    }
    const auto extensions = reader.ReadString("certificate extensions");
    if (!extensions) {
        return forward(extensions);
    }
    if (const auto checked = checkOptionList(*extensions); !checked) {
        return failIn("certificate extensions", checked);
    }
    // The reserved field is read only so the reader advances past it; its content is not
    // inspected.
    const auto reserved = reader.ReadString("certificate reserved");
    if (!reserved) {
        return forward(reserved);
    }
    const auto signature_key = reader.ReadString("certificate signature key");
    if (!signature_key) {
        return forward(signature_key);
    }
    // false refuses a certificate as the signing key, so a chain of certificates fails at the
    // second one.
    if (const auto checked = checkBlob(*signature_key, false); !checked) {
        return failIn("certificate signature key", checked);
    }
    const auto signature = reader.ReadString("certificate signature");
    if (!signature) {
        return forward(signature);
    }
    if (const auto checked = checkSignature(*signature); !checked) {
        return failIn("certificate signature", checked);
    }
    return {};
}

// A certificate's signing key must be a plain key, which also bounds the nesting to one level.
Result<void> checkBlob(Bytes blob, bool allow_certificate) {
    // Top-level order: name, optional nonce, key fields, optional certificate tail, then end of
    // input.
    WireReader reader(blob);
    const auto name = reader.ReadString("key type");
    if (!name) {
        return forward(name);
    }
    const Algorithm* algorithm = findAlgorithm(*name);
    if (algorithm == nullptr) {
        return Fail("key type: not supported");
    }
    if (algorithm->certificate && !allow_certificate) {
        return Fail("key type: a certificate where a plain key is required");
    }
    if (algorithm->certificate) {
        const auto nonce = reader.ReadString("certificate nonce");
        if (!nonce) {
            return forward(nonce);
        }
    }
    if (auto fields = checkKeyFields(reader, *algorithm); !fields) {
        return fields;
    }
    if (algorithm->certificate) {
        if (auto tail = checkCertificateTail(reader); !tail) {
            return tail;
        }
    }
    // Any byte after the last expected field, such as a second key appended, rejects the whole
    // blob.
    if (!reader.AtEnd()) {
        return Fail("trailing bytes after the last field");
    }
    return {};
}

// The authorized_keys line reading.

constexpr std::string_view kBlanks = " \t";
// Fields on a line are split only by space and tab, but the line as a whole is trimmed of all of
// these.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// A line of only whitespace gives an empty view, which the caller rejects.
std::string_view trimWhiteSpace(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// Gives an empty view when the text is all blanks.
std::string_view skipBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// The text from the first blank on, or empty when there is none.
std::string_view afterWord(std::string_view text) {
    const auto end = text.find_first_of(kBlanks);
    return end == std::string_view::npos ? std::string_view{} : text.substr(end);
}

// `text` starts at the key data word; what follows the word is the comment, which is free.
bool keyDataIsValid(std::string_view text) {
    // With no blank after the data, find_first_of gives npos and substr takes the rest of the
    // text. A failed Base64 decode rejects the line.
    const auto word = text.substr(0, text.find_first_of(kBlanks));
    const auto blob = DecodeBase64(word);
    return blob && IsValidPublicKeyBlob(*blob);
}

// The key type word is skipped unread; for example, "ssh-ed25519 AAAA... me@host" is judged on
// "AAAA..." alone, whose blob carries its own type name.
bool readsWithoutOptions(std::string_view line) {
    return keyDataIsValid(skipBlanks(afterWord(line)));
}

// The first word is the options, the second the key type, and the third the key data; anything
// after the data is the comment.
bool readsWithOptions(std::string_view line) {
    // Option values may hold blanks inside double quotes; a quote escaped by a backslash
    // belongs to the value.
    bool quoted = false;
    std::size_t end = 0;
    for (; end < line.size(); ++end) {
        const char c = line[end];
        if (!quoted && (c == ' ' || c == '\t')) {
            break;
        }
        // In `command="echo a b" ssh-rsa AAAA...`, the blanks inside the quotes do not end the
        // options word; `\"` inside a value does not end the quotes.
        if (c == '"' && (end == 0 || line[end - 1] != '\\')) {
            quoted = !quoted;
        }
    }
    const auto type_and_rest = skipBlanks(line.substr(end));
    // Fails when the options word is the whole line.
    if (type_and_rest.empty()) {
        return false;
    }
    const auto after_type = afterWord(type_and_rest);
    // Fails when there is a key type but no data word after it.
    if (after_type.empty()) {
        return false;
    }
    return keyDataIsValid(skipBlanks(after_type));
}

bool isAuthorizedKeyLine(std::string_view line) {
    // The line is cut at its first carriage return and then trimmed. A line needs at least one
    // blank, because the type and the data are separate words.
    line = trimWhiteSpace(line.substr(0, line.find('\r')));
    if (line.empty() || line.front() == '#' || line.find_first_of(kBlanks) == line.npos) {
        return false;
    }
    // Without-options is tried first, so a line whose second word is valid key data is accepted
    // without the options parsing.
    return readsWithoutOptions(line) || readsWithOptions(line);
}

} // namespace

// At the top level a certificate is accepted as well as a plain key.
Result<void> CheckPublicKeyBlob(std::span<const std::uint8_t> blob) {
    return checkBlob(blob, true);
}

// Drops the error message and keeps only the verdict.
bool IsValidPublicKeyBlob(std::span<const std::uint8_t> blob) {
    return CheckPublicKeyBlob(blob).has_value();
}

// Splits the text on newlines and returns true at the first acceptable line. Empty text is one
// empty line, so it gives false.
bool IsAuthorizedKeyText(std::string_view key_text) {
    std::size_t start = 0;
    while (true) {
        const auto newline = key_text.find('\n', start);
        const auto line = key_text.substr(
            start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        if (isAuthorizedKeyLine(line)) {
            return true;
        }
        if (newline == std::string_view::npos) {
            return false;
        }
        start = newline + 1;
    }
}

} // namespace vorlan::ssh
