// The request target as the router and the handlers see it: split into path and query, the path
// percent-decoded; and the path forms that answers need (cleaned, escaped again, HTML-escaped).
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::frame {

struct RequestTarget {
    std::string_view raw_path;  // the path as sent (empty for an authority-form target)
    std::string path;           // raw_path with its percent-escapes decoded
    std::string_view raw_query; // after "?", as sent
    bool has_query = false;     // the target held a "?", also with nothing after it
};

// Splits and decodes a request target into `out` (whose storage is reused, so a connection can
// parse request after request without allocating). Accepted forms: origin form "/p?q", absolute
// form "scheme://authority/p?q" (only path and query are kept), "*", and for CONNECT the
// authority form (empty path). Bytes outside ASCII and characters that should have been escaped
// are accepted as they are, as many clients send them; control characters, a malformed
// percent-escape and any other form fail. The views in `out` point into `target`. Pure.
base::Result<void> ParseRequestTarget(std::string_view target, bool is_connect, RequestTarget& out);

// Lexical path cleaning: runs of "/" folded, "." segments removed, ".." segments resolved
// against the segment before them (at the root they are dropped); a rooted path stays rooted;
// no trailing "/" except for the root; "" becomes ".". Pure.
std::string CleanPath(std::string_view path);

// Appends `path` with every byte that may not stand unescaped in a URL path written as %XX
// (uppercase hexadecimal). Kept: letters, digits, "-._~", "$&+,/:;=@". Pure.
void AppendEscapedPath(std::string& out, std::string_view path);

// The text with & ' < > " replaced by character references, for HTML attribute values. Pure.
std::string HtmlEscape(std::string_view text);

} // namespace vorlan::frame
