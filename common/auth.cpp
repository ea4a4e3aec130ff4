/*
 * Splits an API_KEY value at its first colon, refusing a value with no colon or, under
 * kExactlyOneColon, a second colon.
 */
#include "common/auth.hpp"

namespace vorlan::frame {

std::optional<Credential> SplitCredential(std::string_view value, CredentialRule rule) {
    const auto colon = value.find(':');
    if (value.empty() || colon == std::string_view::npos) {
        return std::nullopt;
    }
    if (rule == CredentialRule::kExactlyOneColon &&
        value.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return Credential{value.substr(0, colon), value.substr(colon + 1)};
}

} // namespace vorlan::frame
