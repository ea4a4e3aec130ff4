/*
 * Finds the login name of the running process. The passwd entry of the real uid is preferred, and
 * the environment is used only when the file or the entry is missing. ProcessEnv is the production
 * lookup that RunningAccountName receives.
 */
#include "vorlan-ssh/account.hpp"

#include <cstdlib>

#include "base/passwd.hpp"
#include "base/whole_file.hpp"

namespace vorlan::ssh {

std::optional<std::string> LoginNameForUid(std::string_view passwd_content, unsigned uid) {
    for (const auto& entry : base::ParsePasswd(passwd_content)) {
        // Entries whose uid field does not parse are skipped. The first entry with a matching uid
        // wins, even when later entries share that uid.
        if (const auto parsed = base::ParseId(entry.uid); parsed && *parsed == uid) {
            return entry.name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> RunningAccountName(const std::string& passwd_path, unsigned real_uid,
                                              const EnvLookup& env) {
    if (const auto content = base::ReadWholeFile(passwd_path)) {
        if (auto name = LoginNameForUid(*content, real_uid)) {
            return name;
        }
    }
    auto user = env("USER");
    const auto home = env("HOME");
    // HOME only gates the fallback; its value is never used. An empty USER gives no name, even
    // when HOME is set.
    if (user && !user->empty() && home && !home->empty()) {
        return user;
    }
    return std::nullopt;
}

std::optional<std::string> ProcessEnv(const char* name) {
    // Read once on the main thread before any other thread exists.
    const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copies the value, so later changes to the environment do not alter the result.
    return std::string(value);
}

} // namespace vorlan::ssh
