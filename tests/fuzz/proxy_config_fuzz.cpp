// The proxies' configuration loader on arbitrary file content, with and without the cache
// directory in the schema. Leaving "cache_dir" out of the schema only removes a requirement, so
// a file that loads with it must load without it to the same record.
#include <cstdint>
#include <string>

#include "common/config.hpp"
#include "common/forwarded.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Compares the Core and Proxy fields listed here and leaves Proxy.Cache_Dir out, so the two loads
// can be compared even though only one of them requires a cache directory.
bool sameApartFromCacheDir(const vorlan::frame::Configuration& a,
                           const vorlan::frame::Configuration& b) {
    return a.Core.Address == b.Core.Address && a.Core.Runas == b.Core.Runas &&
           a.Core.Connection_Timeout == b.Core.Connection_Timeout &&
           a.Proxy.HTTP_Listen == b.Proxy.HTTP_Listen && a.Proxy.HTTP_Mode == b.Proxy.HTTP_Mode &&
           a.Proxy.HTTP_TLS == b.Proxy.HTTP_TLS && a.Proxy.HTTP_Cert == b.Proxy.HTTP_Cert &&
           a.Proxy.HTTP_Key == b.Proxy.HTTP_Key &&
           a.Proxy.Trusted_Proxies == b.Proxy.Trusted_Proxies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;
    // Static, so one in-memory file serves every input; Replace overwrites its content and Path()
    // is used for both loads below.
    static vorlan::fuzz::MemoryFile file;
    file.Replace(vorlan::fuzz::AsText(data, size));

    // Reads the same bytes twice: once with cache_dir in the schema and once without it. Both
    // results then go through the same per-result checks in the loop.
    const auto with_cache = vorlan::frame::ReadConfig(file.Path(), {.cache_dir = true});
    const auto without_cache = vorlan::frame::ReadConfig(file.Path(), {.cache_dir = false});
    for (const auto* result : {&with_cache, &without_cache}) {
        if (!*result) {
            // The file was just written, so an error that begins with "Cannot open" would mean a
            // parse or schema failure was reported as an open failure.
            Check(!result->error().message.starts_with("Cannot open"),
                  "a readable file never fails as unopenable", result->error().message);
            continue;
        }
        const auto& config = **result;
        const std::string& mode = config.Proxy.HTTP_Mode;
        Check(mode == "release" || mode == "debug" || mode == "test", "the mode is a known one",
              mode);
        // A zero time-out must never come out of a successful load, because the loader is expected
        // to replace it with its default.
        Check(config.Core.Connection_Timeout != 0, "a zero time-out becomes the default");
        Check(!config.Proxy.HTTP_TLS ||
                  (!config.Proxy.HTTP_Cert.empty() && !config.Proxy.HTTP_Key.empty()),
              "TLS comes with a certificate and a key");
        Check(vorlan::frame::TrustedProxies::Parse(config.Proxy.Trusted_Proxies).has_value(),
              "the trusted proxies of a loaded file parse");
    }
    // Only the direction from strict to lenient is checked. Dropping a requirement may let a file
    // load that failed with cache_dir, but it must never make a loading file fail or change any of
    // the compared settings.
    if (with_cache) {
        Check(!with_cache->Proxy.Cache_Dir.empty(), "the cache directory is required");
        Check(without_cache.has_value(), "a file that loads with cache_dir loads without it",
              without_cache ? "" : without_cache.error().message);
        Check(sameApartFromCacheDir(*with_cache, *without_cache),
              "cache_dir changes no other setting");
    }
    return 0;
}
