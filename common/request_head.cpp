/*
 * Compares header names without regard to ASCII case, and uses that comparison for first-match
 * look-up, comma joining, and printing a request head with secret values masked.
 */
#include "common/request_head.hpp"

namespace vorlan::frame {
namespace {

char lowerAscii(char c) {
    // Only ASCII letters are folded, with no locale. Bytes above 127 must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
    // Names of different lengths can never match, so the loop is skipped.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view FirstHeader(std::span<const HeaderField> headers, std::string_view name) {
    for (const HeaderField& field : headers) {
        if (HeaderNameEquals(field.name, name)) {
            return field.value;
        }
    }
    // An absent header and a present empty one both give "".
    return {};
}

std::string JoinedHeader(std::span<const HeaderField> headers, std::string_view name) {
    std::string joined;
    bool first = true;
    for (const HeaderField& field : headers) {
        if (HeaderNameEquals(field.name, name)) {
            // A comma goes before every value but the first, with no space: values "a" and "b"
            // give "a,b". If no line matches, the result is "".
            if (!first) {
                joined.push_back(',');
            }
            joined.append(field.value);
            first = false;
        }
    }
    return joined;
}

std::string FormatRequestHead(const RequestHead& head, bool mask) {
    std::string out;
    out.append(head.method);
    out.push_back(' ');
    out.append(head.target);
    // Any version other than 10 is printed as HTTP/1.1.
    out.append(head.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
    for (const HeaderField& field : head.headers) {
        out.append("\r\n");
        out.append(field.name);
        out.append(": ");
        // Because the match ignores case, "api_key" and "AUTHORIZATION" are masked too.
        const bool secret = HeaderNameEquals(field.name, "Authorization") ||
                            HeaderNameEquals(field.name, "API_KEY");
        out.append(mask && secret ? std::string_view("*") : field.value);
    }
    return out;
}

} // namespace vorlan::frame
