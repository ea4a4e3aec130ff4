// The proxies' configuration file as its author sees it: which files load, which message a
// broken one gives and in which order the checks run.
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorlan::frame {
namespace {

// A core section holding both keys the messages test requires first, address and runas.
const std::string kCore = "core:\n"
                          "  address: http://api.example:8080\n"
                          "  runas: vorlan\n";
// Indented lines with no section header: each use puts "proxy:\n" before them. They supply
// http_listen, http_mode and cache_dir, the keys a proxy section is checked for.
const std::string kProxyKeys = "  http_listen: :8080\n"
                               "  http_mode: release\n"
                               "  cache_dir: /var/cache/vorlan\n";

class ReadConfigTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. path_ names a file that does not exist yet,
    // which FileThatCannotBeOpened relies on. An ASSERT failing here ends the test before its body
    // runs.
    void SetUp() override {
        auto dir = test::TempDir::Create("vorlan-frame-config-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
        path_ = (*dir_ / "vorlan-proxy.yaml").string();
    }

    base::Result<Configuration> read(const std::string& content, ConfigRules rules = {}) {
        // The temporary ofstream truncates and closes the file before ReadConfig opens it. Binary
        // mode writes the bytes exactly as given.
        std::ofstream(path_, std::ios::binary) << content;
        return ReadConfig(path_, rules);
    }

    // The message with the path in place of %s.
    std::string message(std::string text) const {
        // Only the first "%s" is replaced. A text without one is returned unchanged.
        const auto at = text.find("%s");
        return at == std::string::npos ? text : text.replace(at, 2, path_);
    }

    // Empty until SetUp has created the directory.
    std::optional<test::TempDir> dir_;
    std::string path_;
};

TEST_F(ReadConfigTest, FillsEveryField) {
    // Worked example: connection_timeout "0x1_0" is read as hexadecimal 0x10, which is 16. "yes"
    // reads as true for http_tls. Quoted and unquoted trusted_proxies entries are kept as written.
    const auto config = read("core:\n  address: https://api.example\n  runas: svc\n"
                             "  connection_timeout: 0x1_0\n"
                             "proxy:\n  http_listen: 127.0.0.1:443\n  http_mode: debug\n"
                             "  http_tls: yes\n  http_cert: /c.pem\n  http_key: /k.pem\n"
                             "  cache_dir: /cache\n"
                             "  trusted_proxies: [10.0.0.0/8, '192.0.2.1', '::1']\n");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Core.Address, "https://api.example");
    EXPECT_EQ(config->Core.Runas, "svc");
    EXPECT_EQ(config->Core.Connection_Timeout, 16);
    EXPECT_EQ(config->Proxy.HTTP_Listen, "127.0.0.1:443");
    EXPECT_EQ(config->Proxy.HTTP_Mode, "debug");
    EXPECT_TRUE(config->Proxy.HTTP_TLS);
    EXPECT_EQ(config->Proxy.HTTP_Cert, "/c.pem");
    EXPECT_EQ(config->Proxy.HTTP_Key, "/k.pem");
    EXPECT_EQ(config->Proxy.Cache_Dir, "/cache");
    EXPECT_EQ(config->Proxy.Trusted_Proxies,
              (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1", "::1"}));
}

// Parse errors, including wrong value types and empty or null documents, share one message without
// a trailing newline. Missing keys get their own message ending in "\n". The cases show the check
// order: address, runas, http_listen, http_cert before http_mode, an invalid http_mode value
// before a missing cache_dir, and cache_dir last.
TEST_F(ReadConfigTest, Messages) {
    struct Case {
        std::string name;
        std::string content;
        std::string want; // "%s" stands for the path
    };
    // Quoted 'true' and the number 1 both fail for http_tls, so only YAML boolean words are
    // accepted there. A null address and an empty runas count as missing, not as values.
    const std::string kParse = "Cannot parse '%s'.";
    const std::vector<Case> cases = {
        {"empty file", "", kParse},
        {"comments only", "# nothing\n\n# here\n", kParse},
        {"document marker alone", "---\n", kParse},
        {"null document", "~\n", kParse},
        {"malformed YAML", "core: [\n", kParse},
        {"section as a scalar", "core: text\nproxy:\n" + kProxyKeys, kParse},
        {"quoted true for http_tls", kCore + "proxy:\n" + kProxyKeys + "  http_tls: 'true'\n",
         kParse},
        {"number for http_tls", kCore + "proxy:\n" + kProxyKeys + "  http_tls: 1\n", kParse},
        {"word for connection_timeout", kCore + "  connection_timeout: soon\nproxy:\n" + kProxyKeys,
         kParse},
        {"trusted_proxies not a list", kCore + "proxy:\n" + kProxyKeys + "  trusted_proxies: x\n",
         kParse},
        {"trusted_proxies entry not an address",
         kCore + "proxy:\n" + kProxyKeys + "  trusted_proxies: [10.0.0.0/8, proxy.local]\n",
         kParse},
        {"misspelt address key", "core:\n  adress: http://x\n  runas: v\nproxy:\n" + kProxyKeys,
         "'address' key not found in %s.\n"},
        {"address and runas missing: address first", "core:\n  x: 1\nproxy:\n" + kProxyKeys,
         "'address' key not found in %s.\n"},
        {"capitalised keys are unknown",
         "Core:\n  address: http://x\n  runas: v\nproxy:\n" + kProxyKeys,
         "'address' key not found in %s.\n"},
        {"address null", "core:\n  address: ~\n  runas: v\nproxy:\n" + kProxyKeys,
         "'address' key not found in %s.\n"},
        {"runas empty", "core:\n  address: http://x\n  runas: ''\nproxy:\n" + kProxyKeys,
         "'runas' key not found in %s.\n"},
        {"no proxy section", kCore, "'http_listen' key not found in %s.\n"},
        {"tls without cert or mode: cert first",
         kCore + "proxy:\n  http_listen: :1\n  http_tls: on\n  http_key: /k\n",
         "'http_cert' key not found in %s.\n"},
        {"tls without key", kCore + "proxy:\n" + kProxyKeys + "  http_tls: Y\n  http_cert: /c\n",
         "'http_key' key not found in %s.\n"},
        {"mode missing", kCore + "proxy:\n  http_listen: :1\n  cache_dir: /c\n",
         "'http_mode' key not found in %s.\n"},
        {"mode with capital", kCore + "proxy:\n  http_listen: :1\n  http_mode: Release\n",
         "Invalid 'http_mode' :  Release.  Valid 'http_modes' are 'release', 'debug' and "
         "'test'\n"},
        {"mode with a blank", kCore + "proxy:\n  http_listen: :1\n  http_mode: 'test '\n",
         "Invalid 'http_mode' :  test .  Valid 'http_modes' are 'release', 'debug' and "
         "'test'\n"},
        {"cache_dir missing", kCore + "proxy:\n  http_listen: :1\n  http_mode: test\n",
         "'cache_dir' key not found in %s.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must fail, and the exact message is compared after the path is put in place
        // of "%s".
        const auto config = read(c.content);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message, message(c.want));
    }
}

TEST_F(ReadConfigTest, FileThatCannotBeOpened) {
    // A missing file and a directory give the same open message.
    const std::string want = "Cannot open '" + path_ + "' YAML file.";
    auto missing = ReadConfig(path_, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, want);

    auto directory = ReadConfig(dir_->Path().string(), {});
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Cannot open '" + dir_->Path().string() + "' YAML file.");
}

// Timeout: absent, null or a value that truncates to 0 gives 5. So 2.9 becomes 2, 0.5 becomes 0
// and then 5, and -3 is kept. A repeated key keeps its later value, a repeated section merges key
// by key, and only the first YAML document is read.
TEST_F(ReadConfigTest, ReadingRules) {
    struct Case {
        std::string name;
        std::string content;
        std::string address;
        std::int64_t timeout;
        bool tls;
    };
    const std::string kProxy = "proxy:\n" + kProxyKeys;
    const std::vector<Case> cases = {
        {"timeout absent is 5", kCore + kProxy, "http://api.example:8080", 5, false},
        {"timeout null is 5", kCore + "  connection_timeout: null\n" + kProxy,
         "http://api.example:8080", 5, false},
        {"timeout 2.9 is 2", kCore + "  connection_timeout: 2.9\n" + kProxy,
         "http://api.example:8080", 2, false},
        {"timeout 0.5 is cut to 0 and so 5", kCore + "  connection_timeout: 0.5\n" + kProxy,
         "http://api.example:8080", 5, false},
        {"negative timeout stays", kCore + "  connection_timeout: -3\n" + kProxy,
         "http://api.example:8080", -3, false},
        {"later key wins", kCore + "  address: http://second\n" + kProxy, "http://second", 5,
         false},
        {"repeated section merges key by key", kCore + kProxy + "core:\n  connection_timeout: 9\n",
         "http://api.example:8080", 9, false},
        {"only the first document", kCore + kProxy + "---\ncore: [broken\n",
         "http://api.example:8080", 5, false},
        {"unknown keys ignored", kCore + "  colour: blue\n" + kProxy + "extra:\n  a: 1\n",
         "http://api.example:8080", 5, false},
        {"http_tls on", kCore + kProxy + "  http_tls: on\n  http_cert: c\n  http_key: k\n",
         "http://api.example:8080", 5, true},
        {"http_tls false needs no cert", kCore + kProxy + "  http_tls: false\n",
         "http://api.example:8080", 5, false},
        {"blanks count as a value", "core:\n  address: '  '\n  runas: v\n" + kProxy, "  ", 5,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All these contents must load. Only address, timeout and TLS are compared.
        const auto config = read(c.content);
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->Core.Address, c.address);
        EXPECT_EQ(config->Core.Connection_Timeout, c.timeout);
        EXPECT_EQ(config->Proxy.HTTP_TLS, c.tls);
    }
}

TEST_F(ReadConfigTest, WithoutCacheDirTheKeyIsUnknown) {
    // With cache_dir off, the key is neither required nor read, so it stays empty even when
    // present.
    const ConfigRules no_cache{.cache_dir = false};
    const auto without = read(kCore + "proxy:\n  http_listen: :1\n  http_mode: test\n", no_cache);
    ASSERT_TRUE(without) << without.error().message;

    // Even a cache_dir of the wrong type is ignored, as any unknown key is.
    const auto odd = read(kCore + "proxy:\n  http_listen: :1\n  http_mode: test\n"
                                  "  cache_dir: [a, b]\n",
                          no_cache);
    ASSERT_TRUE(odd) << odd.error().message;
    EXPECT_EQ(odd->Proxy.Cache_Dir, "");
}

} // namespace
} // namespace vorlan::frame
