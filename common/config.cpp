/*
 * Loads the proxies' YAML file into a Configuration. ReadConfig builds a schema of pointers into a
 * fresh record and lets LoadYamlConfig fill it. It validates the trusted_proxies entries, then
 * checks required keys in a fixed order, so the first missing key chooses the message.
 */
#include "common/config.hpp"

#include <string_view>

#include "base/textfmt.hpp"
#include "base/whole_file.hpp"
#include "base/yaml_config.hpp"
#include "common/forwarded.hpp"

namespace vorlan::frame {
namespace {

std::string keyNotFound(std::string_view key, const std::string& path) {
    return base::Sprintf("'%s' key not found in %s.\n", key, path);
}

} // namespace

base::Result<Configuration> ReadConfig(const std::string& path, const ConfigRules& rules) {
    const auto content = base::ReadWholeFile(path);
    if (!content) {
        return base::Fail(base::Sprintf("Cannot open '%s' YAML file.", path));
    }

    Configuration config;
    // The schema's pointers aim into the local `config`, which is returned only after loading and
    // all checks are done.
    std::vector<base::YamlField> proxy_fields = {
        {"http_listen", &config.Proxy.HTTP_Listen},
        {"http_mode", &config.Proxy.HTTP_Mode},
        {"http_tls", &config.Proxy.HTTP_TLS},
        {"http_cert", &config.Proxy.HTTP_Cert},
        {"http_key", &config.Proxy.HTTP_Key},
        {"trusted_proxies", &config.Proxy.Trusted_Proxies},
    };
    if (rules.cache_dir) {
        proxy_fields.push_back({"cache_dir", &config.Proxy.Cache_Dir});
    }
    const base::YamlSchema schema{{
        {"core",
         {{"address", &config.Core.Address},
          {"runas", &config.Core.Runas},
          {"connection_timeout", &config.Core.Connection_Timeout}}},
        {"proxy", std::move(proxy_fields)},
    }};
    // A null document gives no record at all, which is as unusable as a broken file.
    if (!base::LoadYamlConfig(*content, schema,
                              base::YamlReadRules{base::YamlDuplicateKeys::kLaterWins}) ||
        !TrustedProxies::Parse(config.Proxy.Trusted_Proxies)) {
        return base::Fail(base::Sprintf("Cannot parse '%s'.", path));
    }

    // Absence is told from the default value: a missing key, a null value and an empty string
    // written in the file all fail alike.
    if (config.Core.Address.empty()) {
        return base::Fail(keyNotFound("address", path));
    }
    if (config.Core.Runas.empty()) {
        return base::Fail(keyNotFound("runas", path));
    }
    // An absent, null or explicit 0 timeout all become the default; a negative value passes
    // through unchanged.
    if (config.Core.Connection_Timeout == 0) {
        config.Core.Connection_Timeout = kDefaultConnectionTimeout;
    }
    if (config.Proxy.HTTP_Listen.empty()) {
        return base::Fail(keyNotFound("http_listen", path));
    }
    // Certificate and key are checked only with TLS on; otherwise they are kept as read, even when
    // empty.
    if (config.Proxy.HTTP_TLS) {
        if (config.Proxy.HTTP_Cert.empty()) {
            return base::Fail(keyNotFound("http_cert", path));
        }
        if (config.Proxy.HTTP_Key.empty()) {
            return base::Fail(keyNotFound("http_key", path));
        }
    }
    const std::string& mode = config.Proxy.HTTP_Mode;
    if (mode.empty()) {
        return base::Fail(keyNotFound("http_mode", path));
    }
    if (mode != "release" && mode != "debug" && mode != "test") {
        return base::Fail(base::Sprintf("Invalid 'http_mode' :  %s.  Valid 'http_modes' are "
                                        "'release', 'debug' and 'test'\n",
                                        mode));
    }
    if (rules.cache_dir && config.Proxy.Cache_Dir.empty()) {
        return base::Fail(keyNotFound("cache_dir", path));
    }
    return config;
}

} // namespace vorlan::frame
