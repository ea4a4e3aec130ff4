// vorlan-tail's configuration loader on arbitrary file content, and its HTTPS check on the same
// bytes taken as a URL.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-tail/config.hpp"

namespace {

bool startsWithHttpsScheme(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;
    // One in-memory file is reused across inputs; Replace gives it this input's bytes before
    // LoadConfig reads it by path.
    static vorlan::fuzz::MemoryFile file;
    const std::string_view text = vorlan::fuzz::AsText(data, size);
    file.Replace(text);

    // The same bytes are also taken as a URL. Only one direction is checked: anything IsHttpsUrl
    // accepts must start with the scheme.
    if (vorlan::tail::IsHttpsUrl(text)) {
        Check(startsWithHttpsScheme(text), "only an https scheme passes the HTTPS check");
    }

    const auto config = vorlan::tail::LoadConfig(file.Path());
    if (!config) {
        Check(!config.error().message.starts_with("Cannot open"),
              "a readable file never fails as unopenable", config.error().message);
        return 0;
    }
    // A successful load must fill every required key, each with non-empty text.
    Check(!config->Authentication.Api_Key.empty() && !config->Authentication.Company_UUID.empty() &&
              !config->Tail.Tail_File.empty() && !config->Tail.Waldo_File.empty(),
          "a loaded configuration has every required key");
    // The logging URL of a loaded configuration must pass both the loader's own check and the
    // independent scheme test above.
    Check(vorlan::tail::IsHttpsUrl(config->Tail.Client_Logging_URL) &&
              startsWithHttpsScheme(config->Tail.Client_Logging_URL),
          "a loaded configuration posts over HTTPS", config->Tail.Client_Logging_URL);
    return 0;
}
