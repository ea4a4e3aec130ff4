// Public-key blob validation on crafted keys: every algorithm's limits, security-key keys and
// certificates built from their wire format, and the faults a hostile blob may carry.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/ssh_key/wire_writer.hpp"
#include "vorlan-ssh/authorized_key.hpp"

namespace vorlan::ssh {
namespace {

using namespace test;

// One blob and the exact outcome expected of it.
struct BlobCase {
    std::string name;
    Blob blob;
    std::string want_error; // empty: the blob is valid; otherwise the exact rejection reason
};

// Both entry points are held to one expectation: CheckPublicKeyBlob for the reason, and
// IsValidPublicKeyBlob for agreeing with it.
void expectCases(const std::vector<BlobCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = CheckPublicKeyBlob(c.blob);
        if (c.want_error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so got.error() is
            // touched only when got holds an error.
            EXPECT_TRUE(got.has_value()) << got.error().message;
        } else {
            // An accepted invalid blob ends this call at once, and the remaining cases of the list
            // are not run.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.want_error);
        }
        EXPECT_EQ(IsValidPublicKeyBlob(c.blob), c.want_error.empty());
    }
}

// Takes the blob by value and appends one byte, placing a trailing byte after the last field.
Blob withByte(Blob blob, std::uint8_t byte) {
    blob.push_back(byte);
    return blob;
}

// Drops the last drop bytes, so the last length prefix claims more than remains.
Blob cut(Blob blob, std::size_t drop) {
    blob.resize(blob.size() - drop);
    return blob;
}

// Each curve's generator, a point known to lie on it, in the encoding the validator accepts; the
// compressed case below asks for the other form.
const Blob kP256 = CurveGenerator(NID_X9_62_prime256v1);
const Blob kP384 = CurveGenerator(NID_secp384r1);
const Blob kP521 = CurveGenerator(NID_secp521r1);

// Flips the lowest bit of the last byte, the end of the y coordinate, so size and prefix stay
// right and only the curve test can catch the change.
Blob offCurve(Blob point) {
    point.back() ^= 0x01;
    return point;
}

// Exponent rules: odd, at least 3, at most 24 bits; modulus: non-zero, not negative, at most 8192
// bits. Zero is reported as even, not as less than 3, so parity is checked first; 65536, bytes 01
// 00 00, is even too. 0xFFFFFF passes at 24 bits while 0x1000001, though odd, fails at 25, and
// leading zero bytes in e pass, so width counts significant bits.
TEST(CheckPublicKeyBlob, RsaLimits) {
    // 0x81 has its top bit set, which an mpint reads as a sign; the modulus written with String
    // instead of Mpint is read as negative the same way. Cutting one byte leaves the modulus
    // length claiming a byte that is not there.
    expectCases({
        {"e 65537, n 2048 bits", PlainKey("ssh-rsa", RsaFields()), ""},
        {"e 3, n 8192 bits", PlainKey("ssh-rsa", RsaFields({3}, Number(8192))), ""},
        {"e of 24 bits", PlainKey("ssh-rsa", RsaFields(NumberFromWord(0xFFFFFF))), ""},
        {"e with leading zero bytes",
         PlainKey("ssh-rsa", WireWriter().String(Blob{0, 0, 1, 0, 1}).Mpint(Number(2048)).bytes),
         ""},
        {"e 2", PlainKey("ssh-rsa", RsaFields({2})), "rsa exponent: even"},
        {"e 65536", PlainKey("ssh-rsa", RsaFields({1, 0, 0})), "rsa exponent: even"},
        {"e zero", PlainKey("ssh-rsa", RsaFields({})), "rsa exponent: even"},
        {"e 1", PlainKey("ssh-rsa", RsaFields({1})), "rsa exponent: less than 3"},
        {"e of 25 bits", PlainKey("ssh-rsa", RsaFields(NumberFromWord(0x1000001))),
         "rsa exponent: more than 24 bits"},
        {"n 8193 bits", PlainKey("ssh-rsa", RsaFields({3}, Number(8193))),
         "rsa modulus: more than 8192 bits"},
        {"n zero", PlainKey("ssh-rsa", RsaFields({3}, {})), "rsa modulus: zero"},
        {"negative e",
         PlainKey("ssh-rsa", WireWriter().String(Blob{0x81}).Mpint(Number(2048)).bytes),
         "rsa exponent: negative"},
        {"negative n", PlainKey("ssh-rsa", WireWriter().Mpint({3}).String(Number(2048)).bytes),
         "rsa modulus: negative"},
        {"n missing", PlainKey("ssh-rsa", WireWriter().Mpint({3}).bytes), "rsa modulus: truncated"},
        {"n length beyond the blob", cut(PlainKey("ssh-rsa", RsaFields()), 1),
         "rsa modulus: length exceeds data"},
        {"trailing byte", withByte(PlainKey("ssh-rsa", RsaFields()), 0),
         "trailing bytes after the last field"},
    });
}

TEST(CheckPublicKeyBlob, DssLimits) {
    // p must be exactly 1024 bits and q exactly 160; g and y must lie strictly between 0 and p, so
    // g zero, y equal to p and y of 1025 bits all fail. The fields come in the order p, q, g, y.
    const Blob p = Number(1024);
    expectCases({
        {"valid", PlainKey("ssh-dss", DssFields()), ""},
        {"p of 1023 bits", PlainKey("ssh-dss", DssFields(Number(1023))), "dsa p: not 1024 bits"},
        {"p of 2048 bits", PlainKey("ssh-dss", DssFields(Number(2048))), "dsa p: not 1024 bits"},
        {"q of 161 bits", PlainKey("ssh-dss", DssFields(p, Number(161))), "dsa q: not 160 bits"},
        {"g zero", PlainKey("ssh-dss", DssFields(p, Number(160), {})),
         "dsa g: not between 0 and p"},
        {"y equal to p", PlainKey("ssh-dss", DssFields(p, Number(160), Number(8), p)),
         "dsa y: not between 0 and p"},
        {"y above p", PlainKey("ssh-dss", DssFields(p, Number(160), Number(8), Number(1025))),
         "dsa y: not between 0 and p"},
        {"y missing",
         PlainKey("ssh-dss", WireWriter().Mpint(p).Mpint(Number(160)).Mpint({2}).bytes),
         "dsa y: truncated"},
    });
    // p with its last byte lowered by one: g and y just under p must still pass, so the upper
    // bound rejects only p and what lies above it.
    Blob below_p = p;
    below_p.back() = static_cast<std::uint8_t>(below_p.back() - 1);
    expectCases({{"g and y one below p",
                  PlainKey("ssh-dss", DssFields(p, Number(160), below_p, below_p)), ""}});
}

TEST(CheckPublicKeyBlob, EcdsaAndEd25519) {
    // A lone 0x00 byte, the encoding of the point at infinity, checked below under nistp521.
    const Blob infinity = {0x00};
    Blob p256_wrong_prefix = kP256;
    p256_wrong_prefix[0] = 0x06; // the hybrid form
    // A point must first have the prefix 0x04 and the exact uncompressed length of the named
    // curve, 65, 97 or 133 bytes for P-256, P-384 or P-521; only then is it tested against the
    // curve. The P-384 point under nistp256, the compressed and hybrid forms, infinity and 65 zero
    // bytes all fail that shape test. The curve name must also match the key type, and an Ed25519
    // key is exactly 32 bytes.
    expectCases({
        {"nistp256", PlainKey("ecdsa-sha2-nistp256", EcdsaFields("nistp256", kP256)), ""},
        {"nistp384", PlainKey("ecdsa-sha2-nistp384", EcdsaFields("nistp384", kP384)), ""},
        {"nistp521", PlainKey("ecdsa-sha2-nistp521", EcdsaFields("nistp521", kP521)), ""},
        {"ed25519", Ed25519Key(), ""},
        {"curve name of another curve",
         PlainKey("ecdsa-sha2-nistp256", EcdsaFields("nistp384", kP256)),
         "ecdsa curve: does not match the key type"},
        {"p384 point under the p256 name",
         PlainKey("ecdsa-sha2-nistp256", EcdsaFields("nistp256", kP384)),
         "ecdsa point: not an uncompressed point of the curve's size"},
        {"point off the curve",
         PlainKey("ecdsa-sha2-nistp384", EcdsaFields("nistp384", offCurve(kP384))),
         "ecdsa point: not on the curve"},
        {"compressed point",
         PlainKey("ecdsa-sha2-nistp256",
                  EcdsaFields("nistp256",
                              CurveGenerator(NID_X9_62_prime256v1, POINT_CONVERSION_COMPRESSED))),
         "ecdsa point: not an uncompressed point of the curve's size"},
        {"hybrid prefix",
         PlainKey("ecdsa-sha2-nistp256", EcdsaFields("nistp256", p256_wrong_prefix)),
         "ecdsa point: not an uncompressed point of the curve's size"},
        {"point at infinity", PlainKey("ecdsa-sha2-nistp521", EcdsaFields("nistp521", infinity)),
         "ecdsa point: not an uncompressed point of the curve's size"},
        {"point of all zeros",
         PlainKey("ecdsa-sha2-nistp256", EcdsaFields("nistp256", withByte(Blob(64, 0), 0))),
         "ecdsa point: not an uncompressed point of the curve's size"},
        {"ed25519 of 33 bytes", PlainKey("ssh-ed25519", Ed25519Fields(Ed25519Bytes(33))),
         "ed25519 key: not 32 bytes"},
        {"ed25519 of 31 bytes", PlainKey("ssh-ed25519", Ed25519Fields(Ed25519Bytes(31))),
         "ed25519 key: not 32 bytes"},
        {"ed25519 trailing byte", withByte(Ed25519Key(), 1), "trailing bytes after the last field"},
    });
    // A zero point of the right size has the uncompressed prefix but no curve point behind it.
    Blob zeros(65, 0);
    // With the prefix 0x04 and 65 bytes the shape test passes, so only the curve test rejects this
    // all-zero point.
    zeros[0] = 0x04;
    expectCases(
        {{"uncompressed zeros", PlainKey("ecdsa-sha2-nistp256", EcdsaFields("nistp256", zeros)),
          "ecdsa point: not on the curve"}});
}

TEST(CheckPublicKeyBlob, SecurityKeys) {
    // A security key carries its base key's fields followed by an application string, here "ssh:";
    // leaving it out gives "truncated", and the base key's own checks still apply.
    const Blob sk_ecdsa_fields =
        Concat(EcdsaFields("nistp256", kP256), WireWriter().String("ssh:").bytes);
    const Blob sk_ed25519_fields = Concat(Ed25519Fields(), WireWriter().String("ssh:login").bytes);
    expectCases({
        {"sk ecdsa", PlainKey("sk-ecdsa-sha2-nistp256@openssh.com", sk_ecdsa_fields), ""},
        {"sk ed25519", PlainKey("sk-ssh-ed25519@openssh.com", sk_ed25519_fields), ""},
        {"sk ecdsa without application",
         PlainKey("sk-ecdsa-sha2-nistp256@openssh.com", EcdsaFields("nistp256", kP256)),
         "security key application: truncated"},
        {"sk ed25519 without application", PlainKey("sk-ssh-ed25519@openssh.com", Ed25519Fields()),
         "security key application: truncated"},
        {"sk ecdsa on nistp384",
         PlainKey("sk-ecdsa-sha2-nistp256@openssh.com",
                  Concat(EcdsaFields("nistp384", kP384), WireWriter().String("ssh:").bytes)),
         "ecdsa curve: does not match the key type"},
        {"sk ed25519 off-size key",
         PlainKey("sk-ssh-ed25519@openssh.com",
                  Concat(Ed25519Fields(Ed25519Bytes(33)), WireWriter().String("ssh:").bytes)),
         "ed25519 key: not 32 bytes"},
        {"sk ed25519 trailing byte",
         withByte(PlainKey("sk-ssh-ed25519@openssh.com", sk_ed25519_fields), 0),
         "trailing bytes after the last field"},
    });

    // Certificates of security keys carry the same key fields as the plain keys above.
    Certificate sk_ecdsa_cert;
    sk_ecdsa_cert.name = "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com";
    sk_ecdsa_cert.key_fields = sk_ecdsa_fields;
    Certificate sk_ed25519_cert;
    sk_ed25519_cert.name = "sk-ssh-ed25519-cert-v01@openssh.com";
    sk_ed25519_cert.key_fields = sk_ed25519_fields;
    // A certificate authority kept on a security key signs with flags and a counter appended.
    Certificate signed_by_sk = sk_ed25519_cert;
    signed_by_sk.signature_key = PlainKey("sk-ssh-ed25519@openssh.com", sk_ed25519_fields);
    // The signature holds the algorithm name, 64 signature bytes, one flags byte and the four-byte
    // counter 17.
    signed_by_sk.signature = WireWriter()
                                 .String("sk-ssh-ed25519@openssh.com")
                                 .String(Blob(64, 0x77))
                                 .U8(0x01)
                                 .U32(17)
                                 .bytes;
    Certificate sk_signature_without_counter = signed_by_sk;
    // Cutting four bytes removes exactly the counter and keeps the flags byte, so the error names
    // the counter.
    sk_signature_without_counter.signature = cut(signed_by_sk.signature, 4);
    expectCases({
        {"sk ecdsa certificate", sk_ecdsa_cert.Build(), ""},
        {"sk ed25519 certificate", sk_ed25519_cert.Build(), ""},
        {"certificate signed by a security key", signed_by_sk.Build(), ""},
        {"security key signature without counter", sk_signature_without_counter.Build(),
         "certificate signature: counter: truncated"},
    });
}

TEST(CheckPublicKeyBlob, CertificatesOfEachBaseKey) {
    // A default certificate with only its name and key fields set.
    const auto cert = [](std::string name, Blob fields) {
        Certificate c;
        c.name = std::move(name);
        c.key_fields = std::move(fields);
        return c.Build();
    };
    // The key inside a certificate is checked by the plain-key rules, with the same error text and
    // no certificate prefix; a signature algorithm name with the certificate suffix is still not
    // supported.
    expectCases({
        {"rsa", cert("ssh-rsa-cert-v01@openssh.com", RsaFields()), ""},
        {"dss", cert("ssh-dss-cert-v01@openssh.com", DssFields()), ""},
        {"nistp256",
         cert("ecdsa-sha2-nistp256-cert-v01@openssh.com", EcdsaFields("nistp256", kP256)), ""},
        {"nistp384",
         cert("ecdsa-sha2-nistp384-cert-v01@openssh.com", EcdsaFields("nistp384", kP384)), ""},
        {"nistp521",
         cert("ecdsa-sha2-nistp521-cert-v01@openssh.com", EcdsaFields("nistp521", kP521)), ""},
        {"ed25519", cert("ssh-ed25519-cert-v01@openssh.com", Ed25519Fields()), ""},
        {"rsa with exponent 2", cert("ssh-rsa-cert-v01@openssh.com", RsaFields({2})),
         "rsa exponent: even"},
        {"ed25519 of 33 bytes",
         cert("ssh-ed25519-cert-v01@openssh.com", Ed25519Fields(Ed25519Bytes(33))),
         "ed25519 key: not 32 bytes"},
        {"nistp521 point off the curve",
         cert("ecdsa-sha2-nistp521-cert-v01@openssh.com", EcdsaFields("nistp521", offCurve(kP521))),
         "ecdsa point: not on the curve"},
        {"rsa-sha2-256 certificate", cert("rsa-sha2-256-cert-v01@openssh.com", RsaFields()),
         "key type: not supported"},
    });
}

TEST(CheckPublicKeyBlob, CertificateFields) {
    struct Mutation {
        std::string name;
        // A plain function pointer: the capture-free lambdas below convert to it.
        void (*change)(Certificate&);
        std::string want_error;
    };
    // Each mutation changes one field of a default certificate. Type 2 passes while 0 and 3 fail.
    // Cutting one byte from principals leaves the last principal's length claiming one byte too
    // many; a stray zero byte is too short for a four-byte length, so it gives "truncated"
    // instead.
    const std::vector<Mutation> mutations = {
        {"as built", [](Certificate&) {}, ""},
        {"host certificate", [](Certificate& c) { c.type = 2; }, ""},
        {"no principals, options or extensions",
         [](Certificate& c) {
             c.principals.clear();
             c.critical_options.clear();
             c.extensions.clear();
         },
         ""},
        {"reserved field with content",
         [](Certificate& c) {
             // The reserved field's content is not checked.
             c.reserved = {1, 2, 3};
         },
         ""},
        {"rsa signature key",
         [](Certificate& c) {
             // A plain RSA key with a signature named rsa-sha2-512 passes; the 256 signature bytes
             // are filler, so the case exercises structure only.
             c.signature_key = PlainKey("ssh-rsa", RsaFields());
             c.signature = WireWriter().String("rsa-sha2-512").String(Blob(256, 9)).bytes;
         },
         ""},
        {"type 0", [](Certificate& c) { c.type = 0; }, "certificate type: neither user nor host"},
        {"type 3", [](Certificate& c) { c.type = 3; }, "certificate type: neither user nor host"},
        {"principal overruns the list", [](Certificate& c) { c.principals = cut(c.principals, 1); },
         "certificate principals: principal: length exceeds data"},
        {"principal list with a stray byte", [](Certificate& c) { c.principals.push_back(0); },
         "certificate principals: principal: truncated"},
        {"extensions unsorted",
         [](Certificate& c) {
             // Names must rise strictly in byte order: "permit-X11-forwarding" sorts before
             // "permit-pty" because 'X' is below 'p', so this order fails.
             c.extensions = PackOptions({{"permit-pty", {}}, {"permit-X11-forwarding", {}}});
         },
         "certificate extensions: names not in strictly increasing order"},
        {"extension twice",
         [](Certificate& c) {
             // A repeated name breaks the same strict order, so duplicates give the same error as
             // unsorted names.
             c.extensions = PackOptions({{"permit-pty", {}}, {"permit-pty", {}}});
         },
         "certificate extensions: names not in strictly increasing order"},
        {"extension without data",
         [](Certificate& c) { c.extensions = PackStrings({"permit-pty"}); },
         "certificate extensions: data: truncated"},
        {"critical options unsorted",
         [](Certificate& c) {
             // "force-command" sorts before "source-address", so listing it second fails.
             c.critical_options = PackOptions({{"source-address", {}}, {"force-command", {}}});
         },
         "certificate critical options: names not in strictly increasing order"},
        {"critical option twice",
         [](Certificate& c) {
             c.critical_options = PackOptions({{"force-command", {}}, {"force-command", {}}});
         },
         "certificate critical options: names not in strictly increasing order"},
        {"critical option data overruns",
         [](Certificate& c) { c.critical_options = cut(c.critical_options, 1); },
         "certificate critical options: data: length exceeds data"},
        {"signature key is a certificate",
         [](Certificate& c) { c.signature_key = Certificate().Build(); },
         "certificate signature key: key type: a certificate where a plain key is required"},
        {"signature key with exponent 2",
         [](Certificate& c) { c.signature_key = PlainKey("ssh-rsa", RsaFields({2})); },
         "certificate signature key: rsa exponent: even"},
        {"signature key of a signature algorithm name",
         [](Certificate& c) { c.signature_key = PlainKey("rsa-sha2-256", RsaFields()); },
         "certificate signature key: key type: not supported"},
        {"signature key with a trailing byte", [](Certificate& c) { c.signature_key.push_back(0); },
         "certificate signature key: trailing bytes after the last field"},
        {"empty signature key", [](Certificate& c) { c.signature_key.clear(); },
         "certificate signature key: key type: truncated"},
        {"signature with a trailing byte", [](Certificate& c) { c.signature.push_back(0); },
         "certificate signature: trailing bytes"},
        {"signature without data",
         [](Certificate& c) { c.signature = WireWriter().String("ssh-ed25519").bytes; },
         "certificate signature: data: truncated"},
    };
    // Each mutation starts from a fresh default certificate and is checked as a one-case list.
    for (const auto& m : mutations) {
        Certificate certificate;
        m.change(certificate);
        expectCases({{m.name, certificate.Build(), m.want_error}});
    }
    // The signature is the last field: cutting its four-byte length and its bytes leaves every
    // earlier field whole, so the error names the missing signature. A byte after it gives the
    // outer trailing-bytes error, unlike a byte inside the signature, which the signature's own
    // check reports.
    expectCases({
        {"trailing byte after the signature", withByte(Certificate().Build(), 0),
         "trailing bytes after the last field"},
        {"signature missing", cut(Certificate().Build(), 4 + Certificate().signature.size()),
         "certificate signature: truncated"},
    });
}

TEST(CheckPublicKeyBlob, RejectsUnknownAndSignatureAlgorithmNames) {
    // Names must match exactly: the twelve-byte "ssh-ed25519\0" and the upper-case form fail, and
    // signature algorithm names are not key types. An empty blob fails at its first length, and a
    // known name with no fields fails at the key.
    expectCases({
        {"rsa-sha2-256", PlainKey("rsa-sha2-256", RsaFields()), "key type: not supported"},
        {"rsa-sha2-512", PlainKey("rsa-sha2-512", RsaFields()), "key type: not supported"},
        {"rsa-sha2-512 certificate", PlainKey("rsa-sha2-512-cert-v01@openssh.com", RsaFields()),
         "key type: not supported"},
        {"unknown name", PlainKey("ssh-foo", Ed25519Fields()), "key type: not supported"},
        {"name with a nul byte", PlainKey(std::string_view("ssh-ed25519\0", 12), Ed25519Fields()),
         "key type: not supported"},
        {"upper-case name", PlainKey("SSH-ED25519", Ed25519Fields()), "key type: not supported"},
        {"empty blob", {}, "key type: truncated"},
        {"name only", WireWriter().String("ssh-ed25519").bytes, "ed25519 key: truncated"},
    });
}

} // namespace
} // namespace vorlan::ssh
