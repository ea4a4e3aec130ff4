// The proxies' configuration record and its loader. Both proxies share it; whether "cache_dir"
// belongs to the file is a rule of the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorlan::frame {

inline constexpr std::int64_t kDefaultConnectionTimeout = 5;

struct CoreSection {
    std::string Address;
    std::string Runas;
    std::int64_t Connection_Timeout = 0;
};

struct ProxySection {
    std::string HTTP_Listen;
    std::string HTTP_Mode;
    bool HTTP_TLS = false;
    std::string HTTP_Cert;
    std::string HTTP_Key;
    std::string Cache_Dir;
    // IPs and CIDR ranges whose X-Forwarded-For and X-Real-IP headers are believed.
    std::vector<std::string> Trusted_Proxies;
};

struct Configuration {
    CoreSection Core;
    ProxySection Proxy;
};

struct ConfigRules {
    // Read "cache_dir" and require it. Off, the key is unknown and ignored.
    bool cache_dir = true;
};

// Reads the YAML file at `path` and checks it. The error is the exact fatal message, the first
// one in this order: "Cannot open '%s' YAML file."; "Cannot parse '%s'." (no document, a null
// document, malformed YAML, a type error, or a trusted_proxies entry that is not an IP address
// or CIDR range); the missing-key messages of address, runas, http_listen, (with http_tls)
// http_cert and http_key, http_mode; the invalid-mode message; then cache_dir. A zero
// connection_timeout becomes 5. Duplicate keys: the later value wins. Thread-safe.
base::Result<Configuration> ReadConfig(const std::string& path, const ConfigRules& rules);

} // namespace vorlan::frame
