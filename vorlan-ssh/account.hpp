// Which account vorlan-ssh runs under: sshd must start it as the one configured account, and
// a mismatch stops the lookup before anything is sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::ssh {

// Reads an environment variable; injectable for tests.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The login name of the first entry for `uid` in the passwd-format content, if any.
std::optional<std::string> LoginNameForUid(std::string_view passwd_content, unsigned uid);

// The account of the running process: the passwd entry of the real user id or, when the file
// cannot be read or has no such entry, $USER provided that USER and HOME are both set and
// non-empty. Empty when neither gives a name.
std::optional<std::string> RunningAccountName(const std::string& passwd_path, unsigned real_uid,
                                              const EnvLookup& env);

// The process's own environment, for RunningAccountName.
std::optional<std::string> ProcessEnv(const char* name);

} // namespace vorlan::ssh
