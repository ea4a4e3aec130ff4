// Which account vorlan-ssh believes it runs under: the passwd entry of the real uid, and the
// USER fallback that must not fire on half-set environments.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "vorlan-ssh/account.hpp"

namespace vorlan::ssh {
namespace {

// Tests how the SSH side decides which account it runs under. LoginNameForUid scans passwd text
// for the first line whose uid field equals the given uid. RunningAccountName reads a passwd file
// from a path and uses that result first; failing that, it returns USER, but only when USER and
// HOME are both non-empty. This text mixes a comment line, a blank line, a line without fields, a
// shared uid, a non-numeric uid, the largest 32-bit uid and a last line with no line feed, so each
// parsing edge case is reached.
const std::string kPasswd = "root:x:0:0:root:/root:/bin/bash\n"
                            "# a comment line\n"
                            "\n"
                            "broken-line-without-fields\n"
                            "keys:x:998:998::/nonexistent:/usr/sbin/nologin\n"
                            "alias:x:998:998::/nonexistent:/usr/sbin/nologin\n"
                            "odd:x:12ab:1::/:/bin/sh\n"
                            "big:x:4294967295:1::/:/bin/sh\n"
                            "last:x:1000:1000::/home/last:/bin/sh"; // no final line feed

TEST(LoginNameForUid, FirstEntryWithTheUid) {
    struct Case {
        std::string name;
        unsigned uid;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"root", 0, "root"},
        {"two entries share the uid: the first wins", 998, "keys"},
        {"last line without line feed", 1000, "last"},
        {"largest uid", 4294967295U, "big"},
        {"no entry", 4242, std::nullopt},
        // "12ab" is not read as 12.
        {"malformed uid never matches", 12, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The uid field must be all digits to match, and a uid shared by two lines resolves to the
        // earlier one.
        EXPECT_EQ(LoginNameForUid(kPasswd, c.uid), c.want);
    }
}

class RunningAccountNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::Create("vorlan-account-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
        passwd_ = (*dir_ / "passwd").string();
        // The file holds the same text that LoginNameForUid is tested against, so uid 998 resolves
        // to the same name in both tests.
        std::ofstream(passwd_) << kPasswd;
    }

    // Names absent from the map yield nullopt, while present names yield their value even when it
    // is empty, so rows can tell an unset variable from an empty one.
    static EnvLookup envOf(std::map<std::string, std::string> values) {
        return [values = std::move(values)](const char* name) -> std::optional<std::string> {
            const auto it = values.find(name);
            if (it == values.end()) {
                return std::nullopt;
            }
            return it->second;
        };
    }

    std::optional<test::TempDir> dir_;
    std::string passwd_;
};

TEST_F(RunningAccountNameTest, PasswdEntryBeatsTheEnvironment) {
    // uid 998 has a passwd entry, so the USER value is ignored even though both variables are set.
    EXPECT_EQ(RunningAccountName(passwd_, 998, envOf({{"USER", "mallory"}, {"HOME", "/h"}})),
              "keys");
}

TEST_F(RunningAccountNameTest, FallsBackToUserOnlyWhenUserAndHomeAreBothNonEmpty) {
    const std::string missing_file = (*dir_ / "no-such-passwd").string();
    struct Case {
        std::string name;
        std::string passwd;
        std::map<std::string, std::string> env;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no entry, both set", passwd_, {{"USER", "keys"}, {"HOME", "/h"}}, "keys"},
        {"unreadable file, both set", missing_file, {{"USER", "keys"}, {"HOME", "/h"}}, "keys"},
        {"HOME empty", passwd_, {{"USER", "keys"}, {"HOME", ""}}, std::nullopt},
        {"HOME unset", passwd_, {{"USER", "keys"}}, std::nullopt},
        {"USER empty", passwd_, {{"USER", ""}, {"HOME", "/h"}}, std::nullopt},
        {"USER unset", missing_file, {{"HOME", "/h"}}, std::nullopt},
        {"nothing at all", missing_file, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // uid 4242 has no entry, so only the fallback can produce a name; a file that cannot be
        // read acts like a file without the uid.
        EXPECT_EQ(RunningAccountName(c.passwd, 4242, envOf(c.env)), c.want);
    }
}

} // namespace
} // namespace vorlan::ssh
