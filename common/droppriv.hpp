// Giving up root: the proxies take on the user and group ids of their service user, found in
// /etc/passwd alone, before any socket is opened or any thread started.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace vorlan::frame {

struct DropRules {
    // Keep every id as it is when the real, effective and saved user ids all equal the service
    // user's (a proxy started directly as its service user). Off, the ids are always set, so
    // the process must have root's rights. A set-user-id start (real id = the service user,
    // effective id = root) never counts as already dropped.
    bool keep_when_already_service_user = true;
};

// The process-credential calls, so that tests can watch the order and the failures without
// root. Each setter gives 0 or the errno value.
class Credentials {
public:
    virtual ~Credentials() = default;
    virtual std::array<uid_t, 3> UserIds() const = 0;  // real, effective, saved
    virtual std::array<gid_t, 3> GroupIds() const = 0; // real, effective, saved
    virtual std::size_t SupplementaryGroupCount() const = 0;
    virtual int ClearSupplementaryGroups() = 0;
    virtual int SetGroupIds(gid_t gid) = 0; // real, effective and saved
    virtual int SetUserIds(uid_t uid) = 0;  // real, effective and saved
};

// The calling process's credentials (getresuid, setgroups, setresgid, setresuid, ...). The
// C library applies the setters to every thread of the process.
Credentials& ProcessCredentials();

// Looks `name` up in `passwd_content` (passwd format) and switches to its ids: supplementary
// groups cleared, then group ids, then user ids; then checks that every id took. Errors are
// the exact fatal messages: the look-up's text naming the account, the id parse error,
// "Failed to unset supplementary group IDs: ", "Failed to set group ID: " or "Failed to set
// user ID: " followed by the system's description. Not thread-safe: call it before any thread.
base::Result<void> DropPrivilegesWith(std::string_view name, const DropRules& rules,
                                      std::string_view passwd_content, Credentials& credentials);

// DropPrivilegesWith on /etc/passwd and the process's own credentials. A read failure of the
// file is reported with the account's name.
base::Result<void> DropPrivilegesFromPasswd(std::string_view name, const DropRules& rules);

// The system's description of `error_number` with a lower-case first letter ("operation not
// permitted"). Thread-safe.
std::string SystemErrorText(int error_number);

} // namespace vorlan::frame
