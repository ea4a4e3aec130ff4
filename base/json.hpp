// JSON as the programs exchange it: compact strings with the escapes that the peers expect, and
// a strict decoder for one-line objects of text fields. Both are hand-written because no
// library turns each invalid UTF-8 byte into its own U+FFFD, and none writes \u003c or \u2028.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::base {

// The two escape sets in use. They differ only in backspace and form feed: the key-query body
// writes them as \b and \f, log records and error bodies as \u0008 and \u000c.
enum class JsonEscapes {
    kKeyQuery,
    kRecord,
};

// Appends `value` to `out` as a quoted JSON string. Escapes \" \\ \n \r \t, the other bytes
// below 0x20 as \u00XX (but see JsonEscapes for \b and \f), "<" ">" "&" as \u003c \u003e
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not part of a
// well-formed UTF-8 sequence as \ufffd, once per byte. Everything else is copied unchanged.
// Never fails; thread-safe.
void AppendJsonString(std::string& out, std::string_view value, JsonEscapes style);

// The error body {"error":"<message>"}: compact, no line feed, kRecord escapes. Thread-safe.
std::string JsonErrorBody(std::string_view message);

// One text field of a record that DecodeObjectLine fills. `key` is the JSON member name.
struct JsonField {
    std::string_view key;
    std::string* target;
};

// Decodes a line that holds exactly one JSON value (RFC 8259, with only space, tab, CR or LF
// around it) into `fields`:
// - a top-level object fills the fields. A member name matches a key exactly or, failing that,
//   ASCII-case-insensitively; other members are syntax-checked and ignored. When a member
//   occurs twice the later one counts. A string value sets the target, null leaves it as it
//   was, any other type is a failure;
// - top-level null succeeds and changes nothing;
// - anything else fails: another top-level type, an empty or blank line, a byte-order mark,
//   trailing bytes, invalid syntax, nesting deeper than kMaxJsonNestingDepth.
// Escapes are decoded; a lone or mismatched surrogate escape and each byte of the raw input
// that is not well-formed UTF-8 become U+FFFD, in values and in member names before matching.
// On failure the targets are left untouched. Thread-safe for distinct targets.
Result<void> DecodeObjectLine(std::string_view line, std::span<const JsonField> fields);

// Arrays and objects nested deeper than this (the top-level object counts as 1) make
// DecodeObjectLine fail rather than use memory in proportion to hostile input.
inline constexpr std::size_t kMaxJsonNestingDepth = 10000;

} // namespace vorlan::base
