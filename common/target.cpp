/*
 * Turns a raw request target into a RequestTarget and builds the path forms that answers need. A
 * Cursor walks the target once: ParseRequestTarget resets the output, takes "*" and the CONNECT
 * authority form directly, and skips the scheme and authority of an absolute form. decodePath then
 * fills the decoded path up to "?", and readQuery keeps the rest as an undecoded view. CleanPath,
 * AppendEscapedPath and HtmlEscape are separate string transforms that share no state with the
 * parser.
 */
#include "common/target.hpp"

#include <vector>

namespace vorlan::frame {
namespace {

// Reads a target byte by byte; every read is preceded by a check of what is left.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    std::size_t Position() const { return pos_; }
    char Peek() const { return text_[pos_]; }
    // The subtraction cannot wrap only because pos_ never passes the text's size: Take is called
    // only after AtEnd or Has has been checked.
    bool Has(std::size_t count) const { return text_.size() - pos_ >= count; }
    char Take() { return text_[pos_++]; }
    std::string_view Rest() const { return text_.substr(pos_); }
    std::string_view Slice(std::size_t from, std::size_t to) const {
        return text_.substr(from, to - from);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Gives 0 to 15 for a hexadecimal digit in either case, and -1 for anything else; for example 'b'
// and 'B' both give 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Decodes the path part of `cursor` (up to "?" or the end) into `out`.
base::Result<void> decodePath(Cursor& cursor, std::string& out) {
    while (!cursor.AtEnd() && cursor.Peek() != '?') {
        const char c = cursor.Take();
        if (isControl(c)) {
            return base::Fail("control character in request target");
        }
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // A target ending in "%4" fails here, because fewer than two bytes are left after the "%".
        if (!cursor.Has(2)) {
            return base::Fail("truncated percent-escape in request target");
        }
        const int high = hexValue(cursor.Take());
        const int low = hexValue(cursor.Take());
        if (high < 0 || low < 0) {
            return base::Fail("invalid percent-escape in request target");
        }
        // For example "%2F" gives 2*16+15 = 47, a "/". So path can hold slashes that appear
        // escaped in raw_path.
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return {};
}

base::Result<void> readQuery(Cursor& cursor, RequestTarget& out) {
    if (cursor.AtEnd()) {
        return {};
    }
    // decodePath stops only at the end or at "?", so if the cursor is not at the end, the byte
    // here is the "?".
    cursor.Take(); // the "?"
    out.has_query = true;
    // A view into the caller's target, left undecoded; it runs to the end, so any further "?"
    // belongs to the query.
    out.raw_query = cursor.Rest();
    for (const char c : out.raw_query) {
        if (isControl(c)) {
            return base::Fail("control character in request target");
        }
    }
    return {};
}

// "scheme://" at the cursor: consumes it and gives true; else leaves the cursor alone.
bool skipScheme(Cursor& cursor) {
    const std::string_view rest = cursor.Rest();
    if (rest.empty() || !isAlpha(rest.front())) {
        return false;
    }
    std::size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
        ++i;
    }
    if (rest.substr(i, 3) != "://") {
        return false;
    }
    for (std::size_t n = 0; n < i + 3; ++n) {
        cursor.Take();
    }
    return true;
}

bool keptUnescaped(char c) {
    constexpr std::string_view kKept = "-._~$&+,/:;=@";
    return isAlpha(c) || isDigit(c) || kKept.find(c) != std::string_view::npos;
}

} // namespace

base::Result<void> ParseRequestTarget(std::string_view target, bool is_connect,
                                      RequestTarget& out) {
    // Every field is reset first, so nothing from the previous request on this object survives
    // even when parsing fails early.
    out.raw_path = {};
    out.path.clear();
    out.raw_query = {};
    out.has_query = false;
    if (target.empty()) {
        return base::Fail("empty request target");
    }
    Cursor cursor(target);
    if (target == "*") {
        out.raw_path = target;
        out.path.push_back('*');
        return {};
    }
    // Safe to read without a check, because an empty target was rejected above.
    if (cursor.Peek() != '/') {
        if (is_connect) {
            // Authority form: the host and port say where to tunnel; there is no path.
            for (const char c : target) {
                if (isControl(c) || c == '/' || c == '?') {
                    return base::Fail("invalid authority in request target");
                }
            }
            return {};
        }
        if (!skipScheme(cursor)) {
            return base::Fail("invalid request target");
        }
        while (!cursor.AtEnd() && cursor.Peek() != '/' && cursor.Peek() != '?') {
            if (isControl(cursor.Take())) {
                return base::Fail("control character in request target");
            }
        }
    }
    const std::size_t path_start = cursor.Position();
    if (auto decoded = decodePath(cursor, out.path); !decoded) {
        return decoded;
    }
    out.raw_path = cursor.Slice(path_start, cursor.Position());
    return readQuery(cursor, out);
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    // Using <= lets a trailing slash produce one last empty segment: for "a/", pos reaches 2, find
    // gives npos, and the loop ends.
    while (pos <= path.size()) {
        const auto slash = path.find('/', pos);
        const std::string_view segment = path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (segment.empty() || segment == ".") {
            // nothing
        } else if (segment == "..") {
            // For "/a/./b/../c//" the segments end as a and c, giving "/a/c". An unrooted
            // "../../a" keeps both "..", while a rooted "/.." gives "/".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!rooted) {
                segments.push_back(segment);
            }
        } else {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        pos = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    if (rooted) {
        out.push_back('/');
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            out.push_back('/');
        }
        out.append(segments[i]);
    }
    // Only an unrooted path that resolves to nothing gets here, for example "a/.." becomes ".".
    if (out.empty()) {
        return ".";
    }
    return out;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : path) {
        if (keptUnescaped(c)) {
            out.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        // The high nibble, then the low one; for example a space (0x20) becomes "%20" and the byte
        // 0xE9 becomes "%E9".
        out.push_back(kHex[byte >> 4U]);
        out.push_back(kHex[byte & 0x0FU]);
    }
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    // This reserves only the input size; each replaced character adds several bytes, so the string
    // may still grow.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace vorlan::frame
