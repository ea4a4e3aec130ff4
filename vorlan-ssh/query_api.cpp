/*
 * Runs one key lookup for a login. The user name is checked, then a POST request is built from the
 * configuration with an optional remote body and a bounded timeout. The response body is read line
 * by line as JSON objects. An error field or unparseable JSON ends the lookup. Otherwise a line
 * yields a key, which reaches the output callback only after passing the authorized-key check.
 * Every outcome is reported through the log callback.
 */
#include "vorlan-ssh/query_api.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/textfmt.hpp"
#include "vorlan-ssh/authorized_key.hpp"

namespace vorlan::ssh {
namespace {

constexpr std::size_t kMaxUserNameLength = 32;
constexpr std::int64_t kMaxQueryTimeoutSeconds = 3600;
// The name of our send operation, as the transport-failure line shows it.
constexpr std::string_view kSendOperation = "HttpClient::Send";

bool isLowerOrUnderscore(char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}

} // namespace

bool IsValidUserName(std::string_view name) {
    if (name.empty() || name.size() > kMaxUserNameLength || !isLowerOrUnderscore(name.front())) {
        return false;
    }
    // For example, "_a.b-1" passes, while "1abc" fails at the first character and a 33-character
    // name fails at the length test.
    return std::all_of(name.begin() + 1, name.end(), [](char c) {
        return isLowerOrUnderscore(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

std::string BuildRemoteBody(std::string_view remote) {
    std::string body = "{\"remote\":";
    base::AppendJsonString(body, remote, base::JsonEscapes::kKeyQuery);
    body += '}';
    return body;
}

// For 30 this returns 30000 ms, for 0 or -1 it returns 5000 ms, and for 7200 the cap gives 3600000
// ms.
std::chrono::milliseconds QueryTimeout(std::int64_t seconds) {
    if (seconds <= 0) {
        return std::chrono::seconds(kDefaultConnectionTimeout);
    }
    return std::chrono::seconds(std::min(seconds, kMaxQueryTimeoutSeconds));
}

void QueryAPI(const Configuration& config, std::string_view user, std::string_view remote,
              base::HttpClient& client, const QueryOutput& output) {
    const std::string user_text(user);
    if (!IsValidUserName(user)) {
        output.log("Invalid username rejected: " + user_text);
        return;
    }

    base::HttpRequest request;
    request.method = base::HttpMethod::kPost;
    // The URL is plain concatenation, so for user "dev" and group "g" it is query_ssh_keys
    // followed by "dev/g". The user check above keeps "/", "?" and "#" out of the name.
    request.url = config.Urls.QuerySSHKeys + user_text + "/" + config.System.MachineGroup;
    request.timeout = QueryTimeout(config.System.ConnectionTimeout);
    if (!remote.empty()) {
        request.body = BuildRemoteBody(remote);
        output.log("Sending user '" + user_text + "' remote string: " + std::string(remote));
    } else {
        output.log("No 'remote' string for user '" + user_text + ".");
    }
    // The header value joins the two credentials as company_uuid:api_key.
    request.headers.emplace_back("API_KEY", config.Authentication.CompanyUUID + ":" +
                                                config.Authentication.APIKey);

    auto outcome = client.Send(request);
    switch (outcome.kind) {
    case base::HttpOutcomeKind::kCannotBuild:
        output.log("Unable to establish API connection. Using cache for " + user_text);
        return;
    case base::HttpOutcomeKind::kNoResponse:
        output.log("Unable to parse keys from " + std::string(kSendOperation) + "()");
        return;
    case base::HttpOutcomeKind::kBodyUnreadable:
    case base::HttpOutcomeKind::kResponse:
        break;
    }
    // The status decides before the body is looked at, also when the body then failed.
    if (outcome.response.status_code != 200) {
        output.log("API returned unexpected status " +
                   std::to_string(outcome.response.status_code) + " for user " + user_text);
        return;
    }
    if (outcome.kind == base::HttpOutcomeKind::kBodyUnreadable) {
        output.log("Unable to read body from API request. Using cache for " + user_text);
        return;
    }

    output.log("Got good API response for " + user_text + ". Parsing keys");
    std::string_view body = outcome.response.body;
    // Lines are split at line feeds; empty lines are skipped, and a last line without a line feed
    // is still handled, so "A\n\nB" yields lines A and B.
    while (true) {
        const auto eol = body.find('\n');
        const std::string_view line = body.substr(0, eol);
        if (!line.empty()) {
            std::string error;
            const base::JsonField error_field[] = {{"error", &error}};
            // An error field with text stops the whole lookup, even when earlier lines have
            // already printed keys.
            if (base::DecodeObjectLine(line, error_field) && !error.empty()) {
                output.log(base::Sprintf("API returned error for %s: %s", user_text, error));
                return;
            }
            std::string key;
            const base::JsonField key_field[] = {{"public_key", &key}};
            if (!base::DecodeObjectLine(line, key_field)) {
                output.log("Error parsing JSON from API.  Reading cache for " + user_text);
                return;
            }
            // An empty key only warns and moves on to the next line, unlike a parse failure, which
            // ends the lookup.
            if (key.empty()) {
                output.log("Warning: No key found for user " + user_text);
            } else if (key.find('\n') != std::string::npos || !IsAuthorizedKeyText(key)) {
                // A key text holding a line feed would reach sshd as several authorized_keys
                // lines, of which only one was checked.
                output.log("Rejecting malformed public key for user " + user_text);
            } else {
                output.out(key);
            }
        }
        if (eol == std::string_view::npos) {
            break;
        }
        body.remove_prefix(eol + 1);
    }
}

} // namespace vorlan::ssh
