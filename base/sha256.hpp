// SHA-256 digests as the cache writes them: the credential digest and the response file names.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::base {

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits. Never fails (the digest
// cannot fail for in-memory input; should OpenSSL report otherwise, the process aborts, since
// a wrong digest would silently break the cache). Thread-safe.
std::string Sha256Hex(std::string_view bytes);

} // namespace vorlan::base
