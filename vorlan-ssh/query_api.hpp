// The key query: ask the key service for a user's keys, check each, print the good ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "vorlan-ssh/config.hpp"

namespace vorlan::ssh {

// Login names as the key service knows them: 1 to 32 characters, the first a lower-case ASCII
// letter or "_", the rest lower-case letters, digits, "_", "-" or ".". The check is written out
// rather than run through a regex engine, since the command starts once per login and the
// language is this small.
bool IsValidUserName(std::string_view name);

// The request body for a non-empty remote text: {"remote":"..."} with the key-query escapes.
std::string BuildRemoteBody(std::string_view remote);

// The whole-request bound for a configured connection_timeout in seconds. Zero or negative
// values (which the configuration lets through) mean 5 s, and huge ones are capped, so that a
// lookup can never hold a login without end.
std::chrono::milliseconds QueryTimeout(std::int64_t seconds);

// Where QueryAPI writes: keys to `out` (standard output), messages to `log`.
struct QueryOutput {
    std::function<void(std::string_view key_line)> out;
    std::function<void(std::string_view message)> log;
};

// Sends the key query for `user` and prints every key that passes the authorized-key check.
// Never fails: every outcome is a log line, and keys printed before a failure stay printed.
void QueryAPI(const Configuration& config, std::string_view user, std::string_view remote,
              base::HttpClient& client, const QueryOutput& output);

} // namespace vorlan::ssh
