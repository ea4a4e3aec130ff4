// A request's method, target and header lines as the frame hands them to handlers, with the
// header look-ups that HTTP needs (names without regard to case).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorlan::frame {

struct HeaderField {
    std::string_view name; // as the client wrote it
    std::string_view value;
};

struct RequestHead {
    std::string_view method;
    std::string_view target; // as sent
    int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::span<const HeaderField> headers;
};

// ASCII case-insensitive equality of header names. Pure.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// The value of the first header line named `name`, or "" when there is none. Pure.
std::string_view FirstHeader(std::span<const HeaderField> headers, std::string_view name);

// The values of all header lines named `name`, joined with ",". Pure.
std::string JoinedHeader(std::span<const HeaderField> headers, std::string_view name);

// "METHOD target HTTP/1.x" and one "Name: value" line per header, separated by CR LF (no
// trailing CR LF). With `mask`, the value of every Authorization and API_KEY line (names in any
// case) shows as "*". Pure.
std::string FormatRequestHead(const RequestHead& head, bool mask);

} // namespace vorlan::frame
