// The privilege drop against recorded credential calls: which ids are set, in which order,
// when nothing is changed, and the message of every failure.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/droppriv.hpp"

namespace vorlan::frame {
namespace {

// Lines in passwd form, name:x:uid:gid:...: a comment line to skip, a service user with uid 990
// and gid 985, and two users whose gid or uid field cannot be used.
constexpr std::string_view kPasswd = "root:x:0:0:root:/root:/bin/bash\n"
                                     "# a comment\n"
                                     "vorlan:x:990:985::/nonexistent:/usr/sbin/nologin\n"
                                     "badgid:x:991:staff::/:/bin/false\n"
                                     "baduid:x:-1:985::/:/bin/false\n";

// Ids as a process would hold them; setters can be made to fail or to lie.
class FakeCredentials final : public Credentials {
public:
    // Three user and three group ids, all 1000 to start, ordered the way the case names below
    // treat them: real, effective, saved.
    std::array<uid_t, 3> uids{1000, 1000, 1000};
    std::array<gid_t, 3> gids{1000, 1000, 1000};
    std::size_t groups = 3;
    int groups_error = 0;
    int gid_error = 0;
    int uid_error = 0;
    bool uid_setter_lies = false;
    std::vector<std::string> calls;

    std::array<uid_t, 3> UserIds() const override { return uids; }
    std::array<gid_t, 3> GroupIds() const override { return gids; }
    std::size_t SupplementaryGroupCount() const override { return groups; }
    // Each setter records its call before anything else. It changes the fake ids only when its
    // error is 0, and it returns that error.
    int ClearSupplementaryGroups() override {
        calls.push_back("setgroups");
        if (groups_error == 0) {
            groups = 0;
        }
        return groups_error;
    }
    int SetGroupIds(gid_t gid) override {
        calls.push_back("setresgid " + std::to_string(gid));
        if (gid_error == 0) {
            gids = {gid, gid, gid};
        }
        return gid_error;
    }
    int SetUserIds(uid_t uid) override {
        calls.push_back("setresuid " + std::to_string(uid));
        // A lying setter reports success but leaves the ids unchanged. The drop must re-read the
        // ids to catch this.
        if (uid_error == 0 && !uid_setter_lies) {
            uids = {uid, uid, uid};
        }
        return uid_error;
    }
};

// The expected order: supplementary groups cleared, then the group id set, then the user id, using
// 985 and 990 from the vorlan line.
const std::vector<std::string> kFullDrop = {"setgroups", "setresgid 985", "setresuid 990"};

TEST(DropPrivileges, RootTakesTheServiceUsersIds) {
    FakeCredentials ids;
    // All ids 0 before the drop, so a full drop is expected.
    ids.uids = {0, 0, 0};
    ids.gids = {0, 0, 0};
    ASSERT_TRUE(DropPrivilegesWith("vorlan", {}, kPasswd, ids));
    EXPECT_EQ(ids.calls, kFullDrop);
    EXPECT_EQ(ids.uids, (std::array<uid_t, 3>{990, 990, 990}));
    EXPECT_EQ(ids.gids, (std::array<gid_t, 3>{985, 985, 985}));
    EXPECT_EQ(ids.groups, 0U);
}

// Ids are kept, and no call is made, only when all three user ids already equal the service user's
// and the keep rule is on. A root id in any slot, or the rule off, gives the full drop.
TEST(DropPrivileges, WhenTheIdsAreKept) {
    struct Case {
        std::string name;
        std::array<uid_t, 3> uids;
        bool keep_rule;
        std::vector<std::string> want_calls;
    };
    const std::vector<Case> cases = {
        {"already the service user", {990, 990, 990}, true, {}},
        {"set-user-id root start", {990, 0, 0}, true, kFullDrop},
        {"saved id still root", {990, 990, 0}, true, kFullDrop},
        {"already the service user, rule off", {990, 990, 990}, false, kFullDrop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentials ids;
        ids.uids = c.uids;
        // Only the keep rule is set. Other DropRules fields keep their defaults.
        const DropRules rules{.keep_when_already_service_user = c.keep_rule};
        ASSERT_TRUE(DropPrivilegesWith("vorlan", rules, kPasswd, ids));
        EXPECT_EQ(ids.calls, c.want_calls);
    }
}

// Lookup and id-parsing failures happen before any call, so their call list is empty. A setter
// failure stops the drop right after that call, and the errno text is lowercased into the message.
TEST(DropPrivileges, Failures) {
    struct Case {
        std::string name;
        std::string user;
        int groups_error;
        int gid_error;
        int uid_error;
        bool uid_setter_lies;
        std::string want;
        std::vector<std::string> want_calls;
    };
    // The user name is matched exactly, so "Vorlan" is not found. A uid of "-1" counts as no
    // decimal number in range.
    const std::vector<Case> cases = {
        {"unknown user",
         "nobody-here",
         0,
         0,
         0,
         false,
         "Cannot find user 'nobody-here' in /etc/passwd",
         {}},
        {"name matched exactly",
         "Vorlan",
         0,
         0,
         0,
         false,
         "Cannot find user 'Vorlan' in /etc/passwd",
         {}},
        {"group id not a number",
         "badgid",
         0,
         0,
         0,
         false,
         "Cannot use the group ID of user 'badgid': invalid id \"staff\": not a decimal number "
         "in range",
         {}},
        {"user id not a number",
         "baduid",
         0,
         0,
         0,
         false,
         "Cannot use the user ID of user 'baduid': invalid id \"-1\": not a decimal number in "
         "range",
         {}},
        {"groups",
         "vorlan",
         EPERM,
         0,
         0,
         false,
         "Failed to unset supplementary group IDs: operation not permitted",
         {"setgroups"}},
        {"group id",
         "vorlan",
         0,
         EPERM,
         0,
         false,
         "Failed to set group ID: operation not permitted",
         {"setgroups", "setresgid 985"}},
        {"user id", "vorlan", 0, 0, EAGAIN, false,
         "Failed to set user ID: resource temporarily unavailable", kFullDrop},
        {"user id unchanged despite success", "vorlan", 0, 0, 0, true,
         "Failed to set user ID: the user IDs did not change", kFullDrop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentials ids;
        // Every case starts as root, so the keep rule never skips the drop.
        ids.uids = {0, 0, 0};
        ids.groups_error = c.groups_error;
        ids.gid_error = c.gid_error;
        ids.uid_error = c.uid_error;
        ids.uid_setter_lies = c.uid_setter_lies;
        const auto dropped = DropPrivilegesWith(c.user, {}, kPasswd, ids);
        ASSERT_FALSE(dropped);
        EXPECT_EQ(dropped.error().message, c.want);
        EXPECT_EQ(ids.calls, c.want_calls);
    }
}

} // namespace
} // namespace vorlan::frame
