// The shipper's configuration file: which files load, and the one message each broken file
// gives.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "vorlan-tail/config.hpp"

namespace vorlan::tail {
namespace {

// The two sections plus a client_logging_url line make a complete file. Each broken case removes
// or alters one piece of it.
const std::string kAuthentication = "authentication:\n"
                                    "  api_key: secret\n"
                                    "  company_uuid: c0ffee\n";
const std::string kTailFiles = "tail:\n"
                               "  tail_file: /var/log/auth.log\n"
                               "  waldo_file: /var/lib/vorlan/waldo\n";

// kTailFiles ends inside the tail section, so the indented URL line lands under `tail`.
std::string withUrl(const std::string& url_value) {
    return kAuthentication + kTailFiles + "  client_logging_url: " + url_value + "\n";
}

class LoadConfigTest : public ::testing::Test {
protected:
    // Each test gets its own directory, and path_ names the file inside it that load() rewrites.
    // The ASSERT ends SetUp early if the directory cannot be made.
    void SetUp() override {
        auto dir = test::TempDir::Create("vorlan-tail-config-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
        path_ = (*dir_ / "vorlan.yaml").string();
    }

    base::Result<Configuration> load(const std::string& content) {
        // The temporary stream is flushed and closed at the end of this statement, before
        // LoadConfig opens the file. Binary mode writes the text byte for byte.
        std::ofstream(path_, std::ios::binary) << content;
        return LoadConfig(path_);
    }

    std::optional<test::TempDir> dir_;
    std::string path_;
};

// Values are kept as text exactly as YAML yields them. The quoted spaces survive, 42 and true
// become "42" and "true", the URL is not normalised, and the unknown section is ignored.
// ApiCredential puts the company uuid, ':' and the api key together: "42" + ":" + " k ".
TEST_F(LoadConfigTest, FillsEveryFieldAsWritten) {
    const auto config = load("authentication:\n  api_key: ' k '\n  company_uuid: 42\n"
                             "tail:\n  tail_file: ./auth.log\n  waldo_file: true\n"
                             "  client_logging_url: HTTPS://logs.example/x/../post\n"
                             "other:\n  ignored: 1\n");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Authentication.Api_Key, " k ");
    EXPECT_EQ(config->Authentication.Company_UUID, "42");
    EXPECT_EQ(config->Tail.Tail_File, "./auth.log");
    EXPECT_EQ(config->Tail.Waldo_File, "true");
    EXPECT_EQ(config->Tail.Client_Logging_URL, "HTTPS://logs.example/x/../post");
    EXPECT_EQ(ApiCredential(*config), "42: k ");
}

TEST_F(LoadConfigTest, LaterDuplicateWins) {
    // The second `tail` section overrides only the key it sets. waldo_file and the URL still come
    // from the first one, and loading succeeds.
    const auto config = load(withUrl("https://a.example/") + "tail:\n  tail_file: /second\n");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Tail.Tail_File, "/second");
    EXPECT_EQ(config->Tail.Waldo_File, "/var/lib/vorlan/waldo");
}

// Unreadable or wrongly shaped YAML gives "Cannot parse". Otherwise only the first missing key is
// reported, in the order api_key, company_uuid, tail_file, waldo_file, client_logging_url. Empty
// or null values count as missing, and key names are case-sensitive. The URL must start with https
// in any case: one that fails to parse gets the same message. The value is shown quoted, with
// escapes, so the tab read from "\t" appears as \t again.
TEST_F(LoadConfigTest, BrokenFiles) {
    struct Case {
        std::string name;
        std::string content;
        std::string want; // "%s" stands for the path
    };
    const std::string url_line = "  client_logging_url: https://logs.example/post\n";
    const std::vector<Case> cases = {
        {"empty file", "", "Cannot parse '%s'."},
        {"comments only", "# nothing\n", "Cannot parse '%s'."},
        {"not YAML", "tail: [unclosed\n", "Cannot parse '%s'."},
        {"list where a section belongs", "tail:\n  - a\n", "Cannot parse '%s'."},
        {"list where a text belongs", withUrl("[a, b]"), "Cannot parse '%s'."},
        {"null document", "~\n", "'api_key' key not found in %s\n"},
        {"api_key and tail_file missing: only the first is named",
         "authentication:\n  company_uuid: c\ntail:\n  waldo_file: w\n" + url_line,
         "'api_key' key not found in %s\n"},
        {"empty api_key",
         "authentication:\n  api_key: ''\n  company_uuid: c\n" + kTailFiles + url_line,
         "'api_key' key not found in %s\n"},
        {"null api_key",
         "authentication:\n  api_key: ~\n  company_uuid: c\n" + kTailFiles + url_line,
         "'api_key' key not found in %s\n"},
        {"key in another case",
         "authentication:\n  API_KEY: k\n  company_uuid: c\n" + kTailFiles + url_line,
         "'api_key' key not found in %s\n"},
        {"section in another case",
         "Authentication:\n  api_key: k\n  company_uuid: c\n" + kTailFiles + url_line,
         "'api_key' key not found in %s\n"},
        {"company_uuid", "authentication:\n  api_key: k\n" + kTailFiles + url_line,
         "'company_uuid' key not found in %s\n"},
        {"tail_file", kAuthentication + "tail:\n  Tail_File: t\n  waldo_file: w\n" + url_line,
         "'tail_file' key not found in %s\n"},
        {"waldo_file", kAuthentication + "tail:\n  tail_file: t\n" + url_line,
         "'waldo_file' key not found in %s\n"},
        {"client_logging_url", kAuthentication + kTailFiles,
         "'client_logging_url' key not found in %s\n"},
        {"plain http", withUrl("http://logs.example/post"),
         "'client_logging_url' must use HTTPS (got \"http://logs.example/post\") in %s\n"},
        {"no scheme", withUrl("logs.example/post"),
         "'client_logging_url' must use HTTPS (got \"logs.example/post\") in %s\n"},
        {"does not parse", withUrl("'https://logs example/'"),
         "'client_logging_url' must use HTTPS (got \"https://logs example/\") in %s\n"},
        {"another scheme that starts alike", withUrl("httpss://logs.example/"),
         "'client_logging_url' must use HTTPS (got \"httpss://logs.example/\") in %s\n"},
        {"quoted with escapes", withUrl("\"ftp://x/\\t\""),
         "'client_logging_url' must use HTTPS (got \"ftp://x/\\t\") in %s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load(c.content);
        ASSERT_FALSE(config);
        std::string want = c.want;
        // Each expected message has exactly one "%s", which is replaced with this test's file
        // path.
        want.replace(want.find("%s"), 2, path_);
        EXPECT_EQ(config.error().message, want);
    }
}

// The scheme is compared case-insensitively, and the URL is stored as written.
TEST_F(LoadConfigTest, HttpsInAnyCaseIsAccepted) {
    for (const char* url : {"https://logs.example/post", "HTTPS://logs.example/post",
                            "hTtPs://127.0.0.1:8443/client-logging/api/v1/post?x=1"}) {
        SCOPED_TRACE(url);
        const auto config = load(withUrl(url));
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->Tail.Client_Logging_URL, url);
    }
}

// A missing file fails at open. A directory opens but fails when read, so it gets the parse
// message instead.
TEST_F(LoadConfigTest, UnopenableAndUnreadableFiles) {
    const std::string missing = (*dir_ / "missing.yaml").string();
    const auto not_there = LoadConfig(missing);
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().message, "Cannot open '" + missing + "' YAML file.");

    // A directory opens, but reading it fails: the file cannot be parsed.
    const auto directory = LoadConfig(dir_->Path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Cannot parse '" + dir_->Path().string() + "'.");
}

// The result must equal the first line of /proc/sys/kernel/hostname, so this test needs Linux.
TEST(LocalHostname, IsTheKernelsName) {
    const auto name = LocalHostname();
    ASSERT_TRUE(name) << name.error().message;
    std::ifstream proc("/proc/sys/kernel/hostname");
    std::string want;
    std::getline(proc, want);
    EXPECT_EQ(*name, want);
}

} // namespace
} // namespace vorlan::tail
