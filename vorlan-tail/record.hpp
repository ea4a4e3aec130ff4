// Which lines are shipped, and the record each one is posted as.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::tail {

// Whether `line` is one of the SSH daemon's own lines: it contains "sshd" and neither " audit["
// nor " audit:" (the kernel's audit records quote sshd too). Byte-wise and case-sensitive.
// Pure.
bool IsSshdLine(std::string_view line);

// The posted record as compact JSON: {"log":<text>,"host":<host>}, each member left out when
// its value is empty, strings with the log-record escapes (\u003c for "<", \ufffd for each
// invalid UTF-8 byte, ...), no line feed at the end. Never fails. Pure.
std::string EncodeRecord(std::string_view text, std::string_view host);

} // namespace vorlan::tail
