// The proxy's on-disk cache: the last good upstream body for each request URI, the credential
// digest of the caller that succeeded last, and the answers given from them while the API is
// away. The files are the cache: every call looks at them. The only thing kept in memory is
// what an unchanged file held when it was last read (a file whose status has changed since is
// read again), so that the reads of every request cost one stat() each.
//
// Concurrency: requests run at once and take no lock. Every write replaces its file through a
// temporary file and a rename, so a concurrent reader sees the old content or the new, never
// part of either; of two concurrent writes to one file the last rename wins.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/context.hpp"

namespace vorlan::proxy {

// An upstream body that holds these bytes anywhere reports a failure and is never cached.
inline constexpr std::string_view kErrorMarker = "\"error\":";

// The name, in the cache directory, of the file with the last good credential's digest.
inline constexpr std::string_view kApiCacheName = "api.cache";

// Created cache files get this mode (further reduced by the umask).
inline constexpr mode_t kCacheFileMode = 0600;

// Whether `text` holds kErrorMarker. Pure.
bool HoldsErrorMarker(std::string_view text);

// The digest that stands for an API credential ("uuid:key" exactly as received): its SHA-256
// as 64 lowercase hexadecimal digits. Pure; thread-safe.
std::string CredentialDigest(std::string_view credential);

// `cache_dir` + "/api.cache", without normalising `cache_dir`. Pure.
std::string ApiCachePath(std::string_view cache_dir);

struct CacheContent {
    std::string content; // empty unless found
    bool found = false;
};

// Reads the whole file at `path`. Logs "Cannot find cache file %s.\n" when its status cannot
// be read, "Cannot read %s.\n" when reading fails; either way the result is not found. An
// empty file is found with empty content. Thread-safe.
CacheContent Read_Cache(const std::string& path);

// Brings the file at `path` up to `text` unless `text` holds the error marker (then it logs
// the refusal and leaves the file alone). A file whose content already equals `text` is not
// rewritten. Every outcome is a log line, never an error to the caller: the cache must never
// change an answer. Writes go through a temporary file in the same directory and a rename,
// mode kCacheFileMode. Thread-safe.
void Write_Cache(const std::string& path, std::string_view text);

// Whether `credential` is the one whose digest api.cache in `cache_dir` holds, byte for byte
// (no trimming; a length difference fails at once, equal lengths are compared in constant
// time). A missing or unreadable api.cache gives false, with Read_Cache's line. Thread-safe.
bool Cache_Authenticate_API(std::string_view cache_dir, std::string_view credential);

// The answer while the API is away. 401 "api authentication failure [Vorlan Proxy]" (chain
// ended) when `credential` is not the last good one; 502 "Can't pull data from proxy cache"
// (chain ended) when the response file at `response_path` cannot be read; else 200,
// "application/json" and the file's bytes. Logs as it goes. Never writes to the cache.
// Runs on the request's coroutine; blocking file reads only.
void serveFromCache(frame::Context& ctx, std::string_view cache_dir, std::string_view credential,
                    const std::string& response_path);

} // namespace vorlan::proxy
