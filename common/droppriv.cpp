/*
 * Switches the process to a service user's ids: it finds the account in passwd text, parses its
 * ids, then through a Credentials object clears the supplementary groups, sets the group ids, sets
 * the user ids and reads every id back. The order matters because once the user ids are no longer
 * root's, the process may no longer change its groups. SystemCredentials wraps the system calls
 * and turns each result into 0 or errno, and ProcessCredentials hands out one shared instance;
 * tests pass their own Credentials to DropPrivilegesWith instead.
 */
#include "common/droppriv.hpp"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <string>
#include <unistd.h>

#include "base/passwd.hpp"
#include "base/textfmt.hpp"
#include "base/whole_file.hpp"

namespace vorlan::frame {
namespace {

class SystemCredentials final : public Credentials {
public:
    std::array<uid_t, 3> UserIds() const override {
        std::array<uid_t, 3> ids{};
        ::getresuid(&ids[0], &ids[1], &ids[2]);
        return ids;
    }
    std::array<gid_t, 3> GroupIds() const override {
        std::array<gid_t, 3> ids{};
        ::getresgid(&ids[0], &ids[1], &ids[2]);
        return ids;
    }
    std::size_t SupplementaryGroupCount() const override {
        // A size of 0 only asks for the count; a failing call (-1) is reported as 0 groups.
        const int count = ::getgroups(0, nullptr);
        return count < 0 ? 0 : static_cast<std::size_t>(count);
    }
    int ClearSupplementaryGroups() override { return result(::setgroups(0, nullptr)); }
    int SetGroupIds(gid_t gid) override { return result(::setresgid(gid, gid, gid)); }
    int SetUserIds(uid_t uid) override { return result(::setresuid(uid, uid, uid)); }

private:
    // errno is read at once after the failing call, before anything else can overwrite it.
    static int result(int rc) { return rc == 0 ? 0 : errno; }
};

// True only when the real, effective and saved ids all match: a set-user-id start with real id
// 1000 and effective id 0 fails it for 1000.
template <typename Id>
bool allEqual(const std::array<Id, 3>& ids, Id want) {
    return ids[0] == want && ids[1] == want && ids[2] == want;
}

} // namespace

Credentials& ProcessCredentials() {
    static SystemCredentials credentials;
    return credentials;
}

std::string SystemErrorText(int error_number) {
    std::array<char, 256> buffer{};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(error_number, buffer.data(), buffer.size());
    std::string out = text != nullptr ? text : "unknown error";
    // Lowers only an ASCII capital first letter: "Operation not permitted" becomes "operation not
    // permitted", which fits after the ": " of the fatal messages.
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') {
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    }
    return out;
}

base::Result<void> DropPrivilegesWith(std::string_view name, const DropRules& rules,
                                      std::string_view passwd_content, Credentials& credentials) {
    const base::PasswdEntry* entry = nullptr;
    // `entry` points into this vector, so the vector must outlive every use of it; on duplicate
    // names the first line wins.
    const auto entries = base::ParsePasswd(passwd_content);
    for (const auto& candidate : entries) {
        if (candidate.name == name) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        return base::Fail(base::Sprintf("Cannot find user '%s' in %s", name, base::kPasswdPath));
    }
    const auto gid = base::ParseId(entry->gid);
    if (!gid) {
        return base::Fail(
            base::Sprintf("Cannot use the group ID of user '%s': %s", name, gid.error().message));
    }
    const auto uid = base::ParseId(entry->uid);
    if (!uid) {
        return base::Fail(
            base::Sprintf("Cannot use the user ID of user '%s': %s", name, uid.error().message));
    }

    // Checked before any setter, so a process already running as the service user, which lacks the
    // right to call setgroups, can still start.
    if (rules.keep_when_already_service_user && allEqual<uid_t>(credentials.UserIds(), *uid)) {
        return {};
    }
    if (const int error = credentials.ClearSupplementaryGroups(); error != 0) {
        return base::Fail("Failed to unset supplementary group IDs: " + SystemErrorText(error));
    }
    if (const int error = credentials.SetGroupIds(*gid); error != 0) {
        return base::Fail("Failed to set group ID: " + SystemErrorText(error));
    }
    if (const int error = credentials.SetUserIds(*uid); error != 0) {
        return base::Fail("Failed to set user ID: " + SystemErrorText(error));
    }
    // A setter that reports success but leaves an id behind must not let the server start.
    if (credentials.SupplementaryGroupCount() != 0) {
        return base::Fail("Failed to unset supplementary group IDs: groups remain");
    }
    if (!allEqual<gid_t>(credentials.GroupIds(), *gid)) {
        return base::Fail("Failed to set group ID: the group IDs did not change");
    }
    if (!allEqual<uid_t>(credentials.UserIds(), *uid)) {
        return base::Fail("Failed to set user ID: the user IDs did not change");
    }
    return {};
}

base::Result<void> DropPrivilegesFromPasswd(std::string_view name, const DropRules& rules) {
    const auto content = base::ReadWholeFile(std::string(base::kPasswdPath));
    if (!content) {
        return base::Fail(base::Sprintf("Cannot look up user '%s': cannot read %s: %s", name,
                                        base::kPasswdPath, content.error().message));
    }
    return DropPrivilegesWith(name, rules, *content, ProcessCredentials());
}

} // namespace vorlan::frame
