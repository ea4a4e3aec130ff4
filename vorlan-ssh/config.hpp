// vorlan-ssh's configuration: one record, filled once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace vorlan::ssh {

inline constexpr const char* kDefaultConfigPath = "/opt/vorlan/etc/vorlan.yaml";
inline constexpr std::int64_t kDefaultConnectionTimeout = 5;

struct SystemSection {
    std::string MachineGroup;
    std::string RunAs;
    std::int64_t ConnectionTimeout = 0;
};

struct AuthenticationSection {
    std::string APIKey;
    std::string CompanyUUID;
};

struct UrlsSection {
    std::string QuerySSHKeys;
};

struct Configuration {
    SystemSection System;
    AuthenticationSection Authentication;
    UrlsSection Urls;
};

// Reads and checks the file. The error is the exact fatal message ("Cannot open '%s' YAML
// file.", "Cannot parse '%s'.", or the first missing key's message). A repeated key anywhere is
// a parse error, since a second value silently replacing the first would hide a mistake in a
// file that decides who may log in. A file holding only a null document counts as empty.
base::Result<Configuration> ReadConfig(const std::string& path);

// ReadConfig, or the fatal message through the process logger and exit status 1.
Configuration LoadConfig(const std::string& path);

} // namespace vorlan::ssh
