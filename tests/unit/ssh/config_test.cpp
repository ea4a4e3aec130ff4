// vorlan-ssh's configuration file as its author sees it: which files load, which message a
// broken one gives, and what connection_timeout ends up as.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "vorlan-ssh/config.hpp"

namespace vorlan::ssh {
namespace {

// Tests ReadConfig, which loads a YAML file into a Configuration with authentication, urls and
// system sections, or else fails with one message that contains the path. These constants assemble
// a minimal valid file, and withSystem appends lines under system:, so a test can add a key there
// or repeat one. The fixture writes each content to one file in a fresh temporary directory and
// reads it back through the real file path. The rows fix which scalars count as text, how
// connection_timeout gets its default and is truncated, and which faults give the generic parse
// message rather than a missing-key message.
const std::string kAuthentication = "authentication:\n"
                                    "  api_key: secret\n"
                                    "  company_uuid: c0ffee\n";
const std::string kUrls = "urls:\n"
                          "  query_ssh_keys: http://127.0.0.1:1/api/v1/ssh/query/\n";
const std::string kSystemKeys = "  machine_group: web\n"
                                "  run_as: keys\n";

// The extra lines come after machine_group and run_as, so repeating either of those keys creates a
// duplicate inside the same mapping.
std::string withSystem(const std::string& extra_system_lines) {
    return kAuthentication + kUrls + "system:\n" + kSystemKeys + extra_system_lines;
}

class ReadConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::Create("vorlan-ssh-config-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
        path_ = (*dir_ / "vorlan.yaml").string();
    }

    base::Result<Configuration> read(const std::string& content) {
        // Binary mode writes the bytes unchanged, and the default truncating open replaces
        // whatever the previous call wrote to the same path.
        std::ofstream(path_, std::ios::binary) << content;
        return ReadConfig(path_);
    }

    std::optional<test::TempDir> dir_;
    std::string path_;
};

TEST_F(ReadConfigTest, FillsEveryField) {
    const auto config = read(withSystem("  connection_timeout: 9\n"));
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->System.MachineGroup, "web");
    EXPECT_EQ(config->System.RunAs, "keys");
    EXPECT_EQ(config->System.ConnectionTimeout, 9);
    EXPECT_EQ(config->Authentication.APIKey, "secret");
    EXPECT_EQ(config->Authentication.CompanyUUID, "c0ffee");
    EXPECT_EQ(config->Urls.QuerySSHKeys, "http://127.0.0.1:1/api/v1/ssh/query/");
}

TEST_F(ReadConfigTest, TextFieldsTakeAnyScalarAsWritten) {
    // Numbers, booleans, hex and quoted scalars are kept in their source spelling, not converted:
    // 0x1F stays 0x1F, and '007' keeps its leading zeros.
    const auto config = read("authentication:\n  api_key: 12345\n  company_uuid: true\n" + kUrls +
                             "system:\n  machine_group: 0x1F\n  run_as: '007'\n");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Authentication.APIKey, "12345");
    EXPECT_EQ(config->Authentication.CompanyUUID, "true");
    EXPECT_EQ(config->System.MachineGroup, "0x1F");
    EXPECT_EQ(config->System.RunAs, "007");
}

TEST_F(ReadConfigTest, ConnectionTimeout) {
    struct Case {
        std::string name;
        std::string line; // under system:, or empty for an absent key
        std::int64_t want;
    };
    // Absent, zero, null, empty, and any fraction that truncates to zero all become 5. Other
    // fractions truncate toward zero, so 2.9 gives 2, and negatives are kept as they are at this
    // stage, so -3 stays -3.
    const std::vector<Case> cases = {
        {"absent", "", 5},
        {"zero", "  connection_timeout: 0\n", 5},
        {"null", "  connection_timeout: ~\n", 5},
        {"empty", "  connection_timeout:\n", 5},
        {"0.5 is cut to 0", "  connection_timeout: 0.5\n", 5},
        {"2.9 is cut to 2", "  connection_timeout: 2.9\n", 2},
        {"seven", "  connection_timeout: 7\n", 7},
        {"negative passes through", "  connection_timeout: -3\n", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line goes last under system:, and an empty line leaves the key absent.
        const auto config = read(withSystem(c.line));
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->System.ConnectionTimeout, c.want);
    }
}

// Each case is a whole file and the exact message its loading gives; %s stands for the path.
TEST_F(ReadConfigTest, BrokenFilesGiveTheirMessage) {
    struct Case {
        std::string name;
        std::string content;
        std::string want;
    };
    // Every structural fault maps to this one message without a trailing line feed: a wrong type,
    // a duplicate key (even in a section that is otherwise ignored), an empty or comment-only
    // file, or a syntax error.
    const std::string parse = "Cannot parse '%s'.";
    // Duplicates are refused even when the repeated value is identical. A mapping or sequence
    // where text belongs counts as a parse error, not as a missing key.
    const std::vector<Case> cases = {
        {"timeout as text", withSystem("  connection_timeout: abc\n"), parse},
        {"timeout as boolean", withSystem("  connection_timeout: true\n"), parse},
        {"duplicate field", withSystem("  run_as: other\n"), parse},
        {"duplicate field with the same value", withSystem("  run_as: keys\n"), parse},
        {"duplicate section", withSystem("") + "urls:\n  query_ssh_keys: http://x/\n", parse},
        {"duplicate key in an ignored mapping", withSystem("") + "extra:\n  a: 1\n  a: 2\n", parse},
        {"empty file", "", parse},
        {"comments and blanks only", "# nothing here\n\n   \n# still nothing\n", parse},
        {"syntax error", withSystem("  run_as: [unclosed\n"), parse},
        {"mapping where text belongs",
         kAuthentication + kUrls + "system:\n  machine_group: {a: b}\n  run_as: keys\n", parse},
        {"sequence where text belongs",
         kAuthentication + kUrls + "system:\n  machine_group: [web]\n  run_as: keys\n", parse},
        {"section is a scalar", kAuthentication + kUrls + "system: web\n", parse},
        {"top level is a sequence", "- a\n- b\n", parse},
        {"top level is a scalar", "hello\n", parse},
        // A document that is null yields no record at all; it is treated like an empty one.
        {"only a document marker", "---\n", "'api_key' key not found in %s.\n"},
        {"only a tilde", "~\n", "'api_key' key not found in %s.\n"},
        {"only null", "null\n", "'api_key' key not found in %s.\n"},
        {"capitalised section names",
         "Authentication:\n  api_key: a\n  company_uuid: c\nUrls:\n  query_ssh_keys: u\n"
         "System:\n" +
             kSystemKeys,
         "'api_key' key not found in %s.\n"},
        {"first missing key is reported: company_uuid before run_as",
         "authentication:\n  api_key: a\n" + kUrls + "system:\n  machine_group: web\n",
         "'company_uuid' key not found in %s.\n"},
        {"empty api_key", "authentication:\n  api_key: ''\n  company_uuid: c\n" + kUrls,
         "'api_key' key not found in %s.\n"},
        {"null query_ssh_keys", kAuthentication + "urls:\n  query_ssh_keys: null\n",
         "'query_ssh_keys' key not found in %s.\n"},
        {"null system section", kAuthentication + kUrls + "system:\n",
         "'run_as' key not found in %s.\n"},
        {"misspelt machine_groups is ignored",
         kAuthentication + kUrls + "system:\n  machine_groups: web\n  run_as: keys\n",
         "'machine_group' key not found in %s.\n"},
        {"keys of a second document are not read",
         kAuthentication + kUrls + "system:\n  machine_group: web\n---\nsystem:\n  run_as: keys\n",
         "'run_as' key not found in %s.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Missing-key messages end with a line feed, and an empty string counts as missing. The
        // rows show the check order api_key, company_uuid, query_ssh_keys, run_as, machine_group,
        // and only the first missing key is named; a null document, or a null section, reports
        // like an empty one.
        const auto config = read(c.content);
        ASSERT_FALSE(config);
        std::string want = c.want;
        // Only the first %s is replaced, and each expected message has exactly one.
        want.replace(want.find("%s"), 2, path_);
        EXPECT_EQ(config.error().message, want);
    }
}

TEST_F(ReadConfigTest, SecondDocumentIsNotLookedAt) {
    // Only the first document is read, so even text after --- that is not valid YAML leaves
    // loading successful.
    const auto config = read(withSystem("") + "---\n[ this is { not yaml\n");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->System.RunAs, "keys");
}

TEST_F(ReadConfigTest, MissingFile) {
    const std::string missing = (*dir_ / "absent.yaml").string();
    // A file that cannot be opened gets its own message, with the path in quotes and no trailing
    // line feed, separate from the parse message.
    const auto config = ReadConfig(missing);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "Cannot open '" + missing + "' YAML file.");
}

} // namespace
} // namespace vorlan::ssh
