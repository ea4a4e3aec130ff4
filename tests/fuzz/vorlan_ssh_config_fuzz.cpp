// vorlan-ssh's configuration loader on arbitrary file content. The loader takes a path, so the
// content goes through an in-memory file.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-ssh/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;
    // One in-memory file is reused across inputs, so ReadConfig always gets the same path with new
    // content.
    static vorlan::fuzz::MemoryFile file;
    file.Replace(vorlan::fuzz::AsText(data, size));

    const auto config = vorlan::ssh::ReadConfig(file.Path());
    if (!config) {
        const std::string& message = config.error().message;
        // The file is readable, so only two messages are allowed: the parse failure naming the
        // path, or a quoted key name followed by "' key not found in", the path and a line feed.
        Check(message == "Cannot parse '" + file.Path() + "'." ||
                  (message.starts_with("'") &&
                   message.ends_with("' key not found in " + file.Path() + ".\n")),
              "a readable file fails only with the parse or missing-key message", message);
        return 0;
    }
    // Every required key of a loaded configuration must be non-empty.
    Check(!config->Authentication.APIKey.empty() && !config->Authentication.CompanyUUID.empty() &&
              !config->Urls.QuerySSHKeys.empty() && !config->System.RunAs.empty() &&
              !config->System.MachineGroup.empty(),
          "a loaded configuration has every required key");
    // A zero time-out must be replaced by the loader's default.
    Check(config->System.ConnectionTimeout != 0, "a zero time-out becomes the default");
    return 0;
}
