// Reading key texts as authorized_keys lines: options, quoting, comments, line ends and
// several lines, with crafted key data so that only the line syntax varies.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/ssh_key/wire_writer.hpp"
#include "vorlan-ssh/authorized_key.hpp"

namespace vorlan::ssh {
namespace {

using namespace test;

// Valid Ed25519 and RSA blobs built by the test helpers, in base64, so that the line tests vary
// only the text around the key data.
const std::string kEd25519 = Base64(Ed25519Key());
const std::string kRsa = Base64(PlainKey("ssh-rsa", RsaFields()));
// Blobs the validator rejects: an RSA key with exponent 2, and a valid Ed25519 key followed by one
// extra zero byte; any line carrying either must fail.
const std::string kRsaExponent2 = Base64(PlainKey("ssh-rsa", RsaFields({2})));
const std::string kTrailingByte = Base64(Concat(Ed25519Key(), {0}));
// 74 bytes, so its base64 ends in padding.
const std::string kSkEd25519 = Base64(PlainKey(
    "sk-ssh-ed25519@openssh.com", Concat(Ed25519Fields(), WireWriter().String("ssh:").bytes)));

// want is the result expected from IsAuthorizedKeyText for text.
struct LineCase {
    std::string name;
    std::string text;
    bool want;
};

void expectLines(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.text);
        EXPECT_EQ(IsAuthorizedKeyText(c.text), c.want);
    }
}

TEST(IsAuthorizedKeyText, LinesWithoutOptions) {
    // The type word is not compared with the algorithm inside the blob: "ssh-rsa" over Ed25519
    // data and "anything" both pass, so the blob alone decides. The unpadded case drops the last
    // character of kSkEd25519: 74 bytes are 24 groups of three plus two bytes, which encode as
    // three characters and one '=', so the cut removes exactly that '=' and the line fails.
    expectLines({
        {"type, data, comment", "ssh-ed25519 " + kEd25519 + " alice@laptop", true},
        {"no comment", "ssh-rsa " + kRsa, true},
        {"comment with blanks", "ssh-ed25519 " + kEd25519 + " alice's key  (2024)", true},
        {"tabs as separators", "ssh-ed25519\t" + kEd25519 + "\tcomment", true},
        {"mixed blank runs", "ssh-ed25519 \t  " + kEd25519 + " \t c", true},
        {"white space around the line", " \t ssh-ed25519 " + kEd25519 + " c \t\v\f", true},
        {"type word of another algorithm", "ssh-rsa " + kEd25519, true},
        {"type word of no algorithm", "anything " + kEd25519 + " c", true},
        {"rsa with exponent 2", "ssh-rsa " + kRsaExponent2, false},
        {"trailing byte in the key data", "ssh-ed25519 " + kTrailingByte, false},
        {"padded key data", "sk-ssh-ed25519@openssh.com " + kSkEd25519, true},
        {"key data without its padding",
         "sk-ssh-ed25519@openssh.com " + kSkEd25519.substr(0, kSkEd25519.size() - 1), false},
        {"key data with a character outside base64",
         "ssh-ed25519 " + kEd25519.substr(0, 10) + "*" + kEd25519.substr(11), false},
        {"key data alone", kEd25519, false},
        {"key data before the type word", kEd25519 + " ssh-ed25519", false},
        {"comment line", "#ssh-ed25519 " + kEd25519, false},
        {"comment line after white space", "  # ssh-ed25519 " + kEd25519, false},
        {"empty text", "", false},
        {"white space only", " \t ", false},
    });
}

TEST(IsAuthorizedKeyText, LinesWithOptions) {
    // The first word may be an option list; a double quote not preceded by a backslash opens a
    // quoted part that may hold blanks and escaped quotes, and a quote left open makes the line
    // fail.
    expectLines({
        {"one option", "no-pty ssh-ed25519 " + kEd25519 + " c", true},
        {"option list", "no-pty,no-agent-forwarding,restrict ssh-ed25519 " + kEd25519, true},
        {"quoted value with blanks", "from=\"10.0.0.0/8, 192.168.0.1\" ssh-ed25519 " + kEd25519,
         true},
        {"quoted values in two options",
         "command=\"echo a b\",from=\"a b\" ssh-rsa " + kRsa + " comment", true},
        {"escaped quotes in a quoted value",
         "command=\"echo \\\"hi there\\\"\" ssh-ed25519 " + kEd25519, true},
        {"tab after options and type", "no-pty\tssh-ed25519\t" + kEd25519, true},
        // The first reading takes the options word as the type word and succeeds on its own.
        {"options then key data without type word", "no-pty " + kEd25519, true},
        {"unterminated quote", "from=\"a b ssh-ed25519 " + kEd25519, false},
        {"escaped quote never opens a quoted part", "a\\\"b c\" ssh-ed25519 " + kEd25519, false},
        {"unescaped quote opens a quoted part", "a\"b c\" ssh-ed25519 " + kEd25519, true},
        {"type word not followed by a blank", "from=\"a b\" ssh-ed25519", false},
        {"options followed by nothing", "from=\"a b\"", false},
        {"options with a bad key", "no-pty ssh-rsa " + kRsaExponent2, false},
        {"options, type and data with a trailing byte", "no-pty ssh-ed25519 " + kTrailingByte,
         false},
    });
}

TEST(IsAuthorizedKeyText, LineEndsAndSeveralLines) {
    // good is one valid line and bad one whose key data is rejected; the cases below join them
    // into texts of several lines.
    const std::string good = "ssh-ed25519 " + kEd25519 + " c";
    const std::string bad = "ssh-rsa " + kRsaExponent2;
    // Text is split at line feeds and each line is cut at its first carriage return; the whole
    // text passes when any one line does, so a key broken over two lines fails, and
    // "ssh-ed25519\r" before the key leaves only the type word.
    expectLines({
        {"line feed at the end", good + "\n", true},
        {"CR LF at the end", good + "\r\n", true},
        {"text after a carriage return is cut", good + "\rgarbage that is cut", true},
        {"carriage return cutting off the key data", "ssh-ed25519\r " + kEd25519, false},
        {"carriage return inside the key data",
         "ssh-ed25519 " + kEd25519.substr(0, 8) + "\r" + kEd25519.substr(8), false},
        {"only the second line valid", bad + "\n" + good, true},
        {"CR LF lines, valid one last", bad + "\r\n# note\r\n\r\n" + good + "\r\n", true},
        {"valid key after comment and blank lines", "# keys\n\n   \n" + good, true},
        {"no valid line", bad + "\n# " + good + "\nssh-ed25519\n", false},
        {"key split across lines",
         "ssh-ed25519 " + kEd25519.substr(0, 20) + "\n" + kEd25519.substr(20), false},
        {"empty lines only", "\n\n\r\n", false},
    });
}

} // namespace
} // namespace vorlan::ssh
