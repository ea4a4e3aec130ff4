// vorlan-tail's configuration and the host name: read once at start-up, only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::tail {

// The shipper has no option for its configuration file: this is the only place it looks.
inline constexpr const char* kConfigPath = "/opt/vorlan/etc/vorlan.yaml";

struct AuthenticationSection {
    std::string Api_Key;
    std::string Company_UUID;
};

struct TailSection {
    std::string Tail_File;
    std::string Waldo_File;
    std::string Client_Logging_URL;
};

struct Configuration {
    AuthenticationSection Authentication;
    TailSection Tail;
};

// Reads and checks the file at `path`. The error is the exact fatal message: "Cannot open '%s'
// YAML file." when the file cannot be opened; "Cannot parse '%s'." when it cannot be read or
// decoded (an empty or comment-only file included); the first missing or empty key's
// "'<key>' key not found in %s\n" in the order api_key, company_uuid, tail_file, waldo_file,
// client_logging_url; "'client_logging_url' must use HTTPS (got %q) in %s\n" when the URL does
// not parse or its scheme is not https in any case. A repeated key: the later value wins. A
// document that is only a null value counts as an empty record. Thread-safe.
base::Result<Configuration> LoadConfig(const std::string& path);

// Whether `url` parses as a URL whose scheme, in lower case, is exactly "https". Thread-safe.
bool IsHttpsUrl(std::string_view url);

// The API credential: company UUID, ":", API key.
std::string ApiCredential(const Configuration& config);

// The system's host name, unchanged. The error is the fatal message "Cannot determine local
// hostname (%s).\n" with the system's reason. Thread-safe.
base::Result<std::string> LocalHostname();

} // namespace vorlan::tail
