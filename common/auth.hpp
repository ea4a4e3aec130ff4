// The credential rule of Authenticate_API: how the API_KEY header splits into company UUID and
// API key. The two proxies differ only in how many colons they allow.
#pragma once

#include <optional>
#include <string_view>

namespace vorlan::frame {

inline constexpr std::string_view kApiKeyHeader = "API_KEY";
inline constexpr std::string_view kCompanyUuidValue = "company_uuid";
inline constexpr std::string_view kApiKeyValue = "api_key";
inline constexpr std::string_view kAuthFailedMessage = "api authentication failed";

enum class CredentialRule {
    kAnyColons,       // split at the first colon; the key keeps any further colons
    kExactlyOneColon, // a value with two or more colons is rejected
};

struct Credential {
    std::string_view company_uuid;
    std::string_view api_key;
};

// Splits an API_KEY value. Nothing when the value is empty, has no colon, or (under
// kExactlyOneColon) has more than one. Either part may be empty; nothing is trimmed. The views
// point into `value`. Pure.
std::optional<Credential> SplitCredential(std::string_view value, CredentialRule rule);

} // namespace vorlan::frame
