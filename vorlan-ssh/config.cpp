/*
 * Loads the YAML configuration into one Configuration record. The file is read whole and mapped
 * through a three-section schema onto the record's fields. The required values are then checked,
 * and a default timeout is filled in. ReadConfig reports the first problem as a message, and
 * LoadConfig turns that message into a logged exit.
 */
#include "vorlan-ssh/config.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/whole_file.hpp"
#include "base/yaml_config.hpp"

namespace vorlan::ssh {

base::Result<Configuration> ReadConfig(const std::string& path) {
    const auto content = base::ReadWholeFile(path);
    if (!content) {
        return base::Fail("Cannot open '" + path + "' YAML file.");
    }

    Configuration config;
    const base::YamlSchema schema{{
        {"system",
         {{"machine_group", &config.System.MachineGroup},
          {"run_as", &config.System.RunAs},
          {"connection_timeout", &config.System.ConnectionTimeout}}},
        {"authentication",
         {{"api_key", &config.Authentication.APIKey},
          {"company_uuid", &config.Authentication.CompanyUUID}}},
        {"urls", {{"query_ssh_keys", &config.Urls.QuerySSHKeys}}},
    }};
    const auto loaded = base::LoadYamlConfig(*content, schema,
                                             base::YamlReadRules{base::YamlDuplicateKeys::kError});
    if (!loaded) {
        // Only a null document is tolerated. It leaves a blank record, so the required-key loop
        // then fails on api_key first and gives "'api_key' key not found in <path>.".
        if (loaded.error().kind != base::YamlFailure::kNullDocument) {
            return base::Fail("Cannot parse '" + path + "'.");
        }
        config = Configuration{};
    }

    const std::pair<const std::string*, const char*> required[] = {
        {&config.Authentication.APIKey, "api_key"},
        {&config.Authentication.CompanyUUID, "company_uuid"},
        {&config.Urls.QuerySSHKeys, "query_ssh_keys"},
        {&config.System.RunAs, "run_as"},
        {&config.System.MachineGroup, "machine_group"},
    };
    for (const auto& [value, key] : required) {
        if (value->empty()) {
            return base::Fail("'" + std::string(key) + "' key not found in " + path + ".\n");
        }
    }
    // A missing or explicit zero connection_timeout becomes 5 here, while a negative value passes
    // through unchanged.
    if (config.System.ConnectionTimeout == 0) {
        config.System.ConnectionTimeout = kDefaultConnectionTimeout;
    }
    return config;
}

Configuration LoadConfig(const std::string& path) {
    auto config = ReadConfig(path);
    if (!config) {
        base::LogLine(config.error().message);
        std::exit(1); // NOLINT(concurrency-mt-unsafe): single-threaded start-up
    }
    return std::move(*config);
}

} // namespace vorlan::ssh
