// The authorized-key check: whether a key text from the key service is something the SSH
// daemon may be handed as an authorized_keys line. Only the base64 key data decides a key's
// algorithm; the type word written on the line is never compared with it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::ssh {

// True when at least one line of `key_text` (lines split at line feeds, each cut at its first
// carriage return and trimmed) reads as an authorized_keys line, with or without a leading
// options field, whose key data is a valid public-key blob. Options and comments are not
// checked. Never fails otherwise; thread-safe.
bool IsAuthorizedKeyText(std::string_view key_text);

// Checks an SSH public-key blob: a known plain key or OpenSSH certificate (version 01) whose
// fields are all present, well formed and within the limits for its algorithm, with nothing
// left over. Certificate signatures and validity periods are not verified. Fails with a text
// naming the first fault found. Thread-safe.
base::Result<void> CheckPublicKeyBlob(std::span<const std::uint8_t> blob);

// CheckPublicKeyBlob reduced to its verdict. Thread-safe.
bool IsValidPublicKeyBlob(std::span<const std::uint8_t> blob);

} // namespace vorlan::ssh
