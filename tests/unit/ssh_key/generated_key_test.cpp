// Keys and certificates made by ssh-keygen (tests/data/make-test-keys.sh) at test time: every
// key type, user and host certificates from authorities of several types.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/ssh_key/wire_writer.hpp"
#include "vorlan-ssh/authorized_key.hpp"
#include "vorlan-ssh/ssh_wire.hpp"

namespace vorlan::ssh {
namespace {

using namespace test;

// For each name the tests read <name>.pub and <name>-cert.pub from the folder the script fills.
const std::vector<std::string> kKeyNames = {"rsa2048",  "rsa4096",  "ecdsa256",
                                            "ecdsa384", "ecdsa521", "ed25519"};

// The keys are made once for the whole suite and kept in static members that every test reads.
class GeneratedKeys : public ::testing::Test {
protected:
    // std::system is safe here: the suite is set up before any test thread exists.
    static void SetUpTestSuite() {
        // A missing ssh-keygen only sets skip_reason_, so each test is skipped rather than failed.
        if (std::system( // NOLINT(concurrency-mt-unsafe)
                "command -v ssh-keygen >/dev/null 2>&1") != 0) {
            skip_reason_ = "ssh-keygen is not installed";
            return;
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "unit_ssh_key-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside pattern's own buffer, so after success pattern holds
        // the created folder's path.
        if (mkdtemp(pattern.data()) == nullptr) {
            setup_error_ = "cannot create a temporary folder";
            return;
        }
        dir_ = pattern;
        // VORLAN_SOURCE_DIR joins the neighbouring literals at compile time; the script's output
        // goes to a log file inside the folder.
        const std::string command = "bash '" VORLAN_SOURCE_DIR "/tests/data/make-test-keys.sh' '" +
                                    dir_.string() + "' >'" + dir_.string() + "/log' 2>&1";
        if (std::system(command.c_str()) != 0) { // NOLINT(concurrency-mt-unsafe)
            setup_error_ = "make-test-keys.sh failed; see " + dir_.string() + "/log";
        }
    }

    static void TearDownTestSuite() {
        // After a failed setup the folder is kept, so the log named in the error message can still
        // be read.
        if (!dir_.empty() && setup_error_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    void SetUp() override {
        if (!skip_reason_.empty()) {
            GTEST_SKIP() << skip_reason_;
        }
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    }

    // Reads the whole file unchanged, line end included; a missing file gives an empty string.
    static std::string ReadLine(const std::string& file) {
        std::ifstream in(dir_ / file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The key data of a one-line .pub file, decoded.
    static Blob BlobOf(const std::string& file) {
        const std::string line = ReadLine(file);
        // The key data is the second word, ending at a blank or the line feed; for "ssh-ed25519
        // AAAA... c\n" it is "AAAA...". Data that does not decode gives an empty blob, which
        // validation rejects.
        const auto start = line.find(' ') + 1;
        const auto end = line.find_first_of(" \n", start);
        const auto blob = DecodeBase64(std::string_view(line).substr(start, end - start));
        return blob ? *blob : Blob{};
    }

    // Each file must pass both as authorized_keys text and as a decoded blob.
    static void ExpectAccepted(const std::string& file) {
        SCOPED_TRACE(file);
        const std::string line = ReadLine(file);
        ASSERT_FALSE(line.empty());
        EXPECT_TRUE(IsAuthorizedKeyText(line));
        const auto checked = CheckPublicKeyBlob(BlobOf(file));
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
    }

    static inline std::filesystem::path dir_;
    static inline std::string skip_reason_;
    static inline std::string setup_error_;
};

// Turns a result into text, so an unexpected success shows as "<accepted>" in an EXPECT_EQ
// failure.
std::string errorOf(const base::Result<void>& result) {
    return result ? "<accepted>" : result.error().message;
}

// The algorithm name replaced, the fields kept.
Blob renamed(const Blob& blob, std::string_view new_name) {
    // A wire string is a four-byte big-endian length and then its bytes; only the low two length
    // bytes are read. For "ssh-rsa" the length is 7, so the fields start at byte 11 and are kept
    // behind the new name.
    const std::size_t name_size = (std::size_t{blob[2]} << 8) | blob[3];
    return Concat(WireWriter().String(new_name).bytes,
                  Blob(blob.begin() + static_cast<std::ptrdiff_t>(4 + name_size), blob.end()));
}

TEST_F(GeneratedKeys, PlainKeysOfEveryTypePass) {
    for (const auto& name : kKeyNames) {
        ExpectAccepted(name + ".pub");
    }
}

TEST_F(GeneratedKeys, CertificatesFromAuthoritiesOfEveryTypePass) {
    for (const auto& name : kKeyNames) {
        ExpectAccepted(name + "-cert.pub");
    }
}

TEST_F(GeneratedKeys, DsaKeyAndCertificatePass) {
    if (!std::filesystem::exists(dir_ / "dsa.pub")) {
        GTEST_SKIP() << "this ssh-keygen makes no DSA keys";
    }
    ExpectAccepted("dsa.pub");
    ExpectAccepted("dsa-cert.pub");
}

TEST_F(GeneratedKeys, LineFormsAroundRealKeys) {
    // cert_line is a whole file with its line feed, and an invalid "ssh-dss AAAA" line before it
    // does not matter as long as one line is valid.
    const std::string cert_line = ReadLine("rsa2048-cert.pub");
    const std::string ed25519_data = Base64(BlobOf("ed25519.pub"));
    EXPECT_TRUE(IsAuthorizedKeyText("cert-authority,from=\"10.0.0.0/8,host a\" " + cert_line));
    EXPECT_TRUE(IsAuthorizedKeyText("ssh-rsa " + ed25519_data + " typed as rsa"));
    EXPECT_TRUE(IsAuthorizedKeyText("# old key\r\nssh-dss AAAA\r\n" + cert_line));
}

TEST_F(GeneratedKeys, RealKeysUnderOtherNamesAreRejected) {
    const Blob rsa = BlobOf("rsa2048.pub");
    const Blob ed25519 = BlobOf("ed25519.pub");
    // Renaming keeps the fields but changes the algorithm: signature algorithm names are not key
    // types, and Ed25519 fields or a P-384 point do not parse as the named key.
    EXPECT_EQ(errorOf(CheckPublicKeyBlob(renamed(rsa, "rsa-sha2-256"))), "key type: not supported");
    EXPECT_EQ(errorOf(CheckPublicKeyBlob(renamed(rsa, "rsa-sha2-512"))), "key type: not supported");
    EXPECT_FALSE(IsValidPublicKeyBlob(renamed(ed25519, "ssh-rsa")));
    EXPECT_FALSE(IsValidPublicKeyBlob(renamed(ed25519, "sk-ssh-ed25519@openssh.com")));
    EXPECT_FALSE(IsValidPublicKeyBlob(renamed(BlobOf("ecdsa384.pub"), "ecdsa-sha2-nistp256")));
}

TEST_F(GeneratedKeys, EveryTruncationOfACertificateIsRejected) {
    for (const auto& name : kKeyNames) {
        SCOPED_TRACE(name);
        const Blob cert = BlobOf(name + "-cert.pub");
        ASSERT_TRUE(IsValidPublicKeyBlob(cert));
        // Every prefix from the empty blob to one byte short must fail, and ASSERT stops at the
        // first size accepted; one extra byte must fail too.
        for (std::size_t size = 0; size < cert.size(); ++size) {
            const Blob prefix(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(size));
            ASSERT_FALSE(IsValidPublicKeyBlob(prefix)) << "accepted at size " << size;
        }
        EXPECT_FALSE(IsValidPublicKeyBlob(Concat(cert, {0})));
    }
}

TEST_F(GeneratedKeys, CertificateSignedByACertificateIsRejected) {
    Certificate certificate;
    // With a plain ECDSA signature key the blob is valid, so swapping in the certificate is the
    // only change behind the error, which nests the inner reason under "certificate signature key:
    // ".
    certificate.signature_key = BlobOf("ecdsa384.pub");
    EXPECT_TRUE(IsValidPublicKeyBlob(certificate.Build()));
    certificate.signature_key = BlobOf("ecdsa384-cert.pub");
    EXPECT_EQ(errorOf(CheckPublicKeyBlob(certificate.Build())),
              "certificate signature key: key type: a certificate where a plain key is required");
}

} // namespace
} // namespace vorlan::ssh
