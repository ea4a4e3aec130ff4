#include "vorlan-tail/config.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/textfmt.hpp"
#include "base/unique_fd.hpp"
#include "base/yaml_config.hpp"

namespace vorlan::tail {

using base::UniqueFd;
namespace {

// A configuration file is a few hundred bytes; anything this large is not one, and reading it
// whole would only cost memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
constexpr std::size_t kReadChunk = 4096;

std::string systemErrorText(int error) {
    std::array<char, 256> buffer{};
    return ::strerror_r(error, buffer.data(), buffer.size());
}

// Opening and reading are told apart because they give different messages: a path that opens
// but cannot be read (a directory) is a file that cannot be parsed.
enum class ReadFailure { kOpen, kRead };

tl::expected<std::string, ReadFailure> readConfigFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return tl::unexpected(ReadFailure::kOpen);
    }
    std::string content;
    std::array<char, kReadChunk> chunk{};
    while (true) {
        const ssize_t got = ::read(fd.Get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(ReadFailure::kRead);
        }
        if (got == 0) {
            return content;
        }
        if (content.size() + static_cast<std::size_t>(got) > kMaxConfigBytes) {
            return tl::unexpected(ReadFailure::kRead);
        }
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

} // namespace

bool IsHttpsUrl(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    return parsed && parsed->scheme_id() == boost::urls::scheme::https;
}

base::Result<Configuration> LoadConfig(const std::string& path) {
    const auto content = readConfigFile(path);
    if (!content) {
        if (content.error() == ReadFailure::kOpen) {
            return base::Fail("Cannot open '" + path + "' YAML file.");
        }
        return base::Fail("Cannot parse '" + path + "'.");
    }

    Configuration config;
    const base::YamlSchema schema{{
        {"authentication",
         {{"api_key", &config.Authentication.Api_Key},
          {"company_uuid", &config.Authentication.Company_UUID}}},
        {"tail",
         {{"tail_file", &config.Tail.Tail_File},
          {"waldo_file", &config.Tail.Waldo_File},
          {"client_logging_url", &config.Tail.Client_Logging_URL}}},
    }};
    const auto loaded = base::LoadYamlConfig(
        *content, schema, base::YamlReadRules{base::YamlDuplicateKeys::kLaterWins});
    if (!loaded) {
        if (loaded.error().kind != base::YamlFailure::kNullDocument) {
            return base::Fail("Cannot parse '" + path + "'.");
        }
        // A null document decodes to no record; treated as an empty one, it stops at the
        // first missing key like any other file without settings.
        config = Configuration{};
    }

    const std::pair<const std::string*, const char*> required[] = {
        {&config.Authentication.Api_Key, "api_key"},
        {&config.Authentication.Company_UUID, "company_uuid"},
        {&config.Tail.Tail_File, "tail_file"},
        {&config.Tail.Waldo_File, "waldo_file"},
        {&config.Tail.Client_Logging_URL, "client_logging_url"},
    };
    for (const auto& [value, key] : required) {
        if (value->empty()) {
            return base::Fail(base::Sprintf("'%s' key not found in %s\n", key, path));
        }
    }
    if (!IsHttpsUrl(config.Tail.Client_Logging_URL)) {
        return base::Fail(base::Sprintf("'client_logging_url' must use HTTPS (got %q) in %s\n",
                                        config.Tail.Client_Logging_URL, path));
    }
    return config;
}

std::string ApiCredential(const Configuration& config) {
    return config.Authentication.Company_UUID + ":" + config.Authentication.Api_Key;
}

base::Result<std::string> LocalHostname() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size()) != 0) {
        return base::Fail(
            base::Sprintf("Cannot determine local hostname (%s).\n", systemErrorText(errno)));
    }
    name.back() = '\0'; // POSIX leaves termination open when the name was cut
    return std::string(name.data());
}

} // namespace vorlan::tail
