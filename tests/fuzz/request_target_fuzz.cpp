// The request target as the proxy handles it: parsed (into storage reused across requests, as
// a connection does), rebuilt into the request URI that keys the cache and goes upstream (and
// compared with a plain reading of the rebuild rule), cleaned, and turned into a trailing-slash
// redirect. Input: a flags byte (bit 0: CONNECT, bit 1: the redirect is for a GET), the target,
// then after a line feed the X-Forwarded-Prefix value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/router.hpp"
#include "common/target.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-proxy/process_request.hpp"

namespace {

using vorlan::frame::RequestTarget;
using vorlan::fuzz::Check;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What AppendEscapedPath leaves alone, and RFC 3986's wider set of path characters. Which of
// the two "may stand unescaped" means is the rebuild's choice; a path within the narrow set
// must be kept, one outside the wide set must be escaped again.
bool isKeptByEscaping(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

bool isRfcPathChar(char c) {
    return isKeptByEscaping(c) || std::string_view("!'()*").find(c) != std::string_view::npos;
}

bool sentPathQualifies(std::string_view raw, bool (*allowed)(char)) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!allowed(raw[i])) {
            return false;
        }
    }
    return true;
}

// The path part of the request URI by its rule: "/" for no path, the path as sent when it is
// clean, else the decoded path escaped again; nothing when either of the last two may be right.
std::optional<std::string> expectedUriPath(const RequestTarget& target) {
    if (target.path.empty()) {
        return "/";
    }
    if (sentPathQualifies(target.raw_path, isKeptByEscaping)) {
        return std::string(target.raw_path);
    }
    if (!sentPathQualifies(target.raw_path, isRfcPathChar)) {
        std::string escaped;
        vorlan::frame::AppendEscapedPath(escaped, target.path);
        return escaped;
    }
    return std::nullopt;
}

bool hasUnsafeByte(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\') {
            return true;
        }
    }
    return false;
}

void checkCleanPath(std::string_view path) {
    const std::string cleaned = vorlan::frame::CleanPath(path);
    Check(vorlan::frame::CleanPath(cleaned) == cleaned, "cleaning is idempotent", cleaned);
    Check(cleaned.find("//") == std::string::npos, "a clean path has no empty segment", cleaned);
    if (path.starts_with('/')) {
        Check(cleaned.starts_with('/'), "a rooted path stays rooted", cleaned);
        Check(cleaned.find("/./") == std::string::npos &&
                  cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.") &&
                  !cleaned.ends_with("/.."),
              "a rooted clean path has no dot segments", cleaned);
    }
    Check(cleaned == "/" || !cleaned.ends_with('/'), "only the root ends with a slash", cleaned);
}

void checkRedirect(bool get, std::string_view new_path, std::string_view prefix,
                   const RequestTarget& target) {
    const auto answer = vorlan::frame::MakeRedirect(get ? "GET" : "POST", new_path, prefix,
                                                    target.has_query, target.raw_query);
    Check(answer.status == (get ? 301 : 307), "GET gets 301, other methods 307");
    const std::string_view location = answer.location;
    const std::string_view location_path = location.substr(0, location.find('?'));
    Check(location.starts_with('/') && !location.starts_with("//"),
          "the location is a path on this server", location);
    Check(!hasUnsafeByte(location_path), "the location's path is escaped", location);
    RequestTarget followed;
    Check(vorlan::frame::ParseRequestTarget(location, false, followed).has_value(),
          "the location is a valid request target", location);
    Check(followed.has_query == target.has_query && followed.raw_query == target.raw_query,
          "the query goes along unchanged", location);
    if (get) {
        const std::string escaped = vorlan::frame::HtmlEscape(answer.location);
        Check(escaped.find_first_of("<>\"'") == std::string::npos, "the link cannot break out",
              escaped);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool is_connect = (data[0] & 1U) != 0;
    const bool get = (data[0] & 2U) != 0;
    const std::string_view text = vorlan::fuzz::AsText(data + 1, size - 1);
    const std::string_view target_text = text.substr(0, text.find('\n'));
    const std::string_view prefix =
        target_text.size() < text.size() ? text.substr(target_text.size() + 1) : std::string_view{};

    // Reused from input to input, as a connection reuses it from request to request.
    static RequestTarget reused;
    const auto reused_result = vorlan::frame::ParseRequestTarget(target_text, is_connect, reused);
    RequestTarget target;
    const auto result = vorlan::frame::ParseRequestTarget(target_text, is_connect, target);
    Check(result.has_value() == reused_result.has_value(), "reused storage gives the same verdict");
    checkCleanPath(prefix);
    if (!result) {
        return 0;
    }
    Check(reused.raw_path == target.raw_path && reused.path == target.path &&
              reused.raw_query == target.raw_query && reused.has_query == target.has_query,
          "reused storage gives the same target");
    checkCleanPath(target.path);
    if (is_connect && target.raw_path.empty() && !target.has_query) {
        return 0; // authority form: there is no path to rebuild
    }
    if (target_text == "*") {
        return 0;
    }

    const std::string uri =
        vorlan::proxy::RequestUri(target.raw_path, target.path, target.has_query, target.raw_query);
    const std::string_view uri_path = std::string_view(uri).substr(0, uri.find('?'));
    if (const auto expected = expectedUriPath(target)) {
        Check(uri_path == *expected, "the request URI's path follows its rule", uri);
    }
    Check(target.has_query ? uri.substr(uri_path.size()) == "?" + std::string(target.raw_query)
                           : uri_path.size() == uri.size(),
          "the request URI ends in the query as sent", uri);
    Check(!hasUnsafeByte(uri.substr(0, uri.find('?'))), "the rebuilt path is escaped", uri);
    RequestTarget reparsed;
    Check(vorlan::frame::ParseRequestTarget(uri, false, reparsed).has_value(),
          "the rebuilt request URI parses", uri);
    Check(reparsed.path == (target.path.empty() ? "/" : target.path),
          "the rebuilt request URI has the same path", uri);
    Check(reparsed.has_query == target.has_query && reparsed.raw_query == target.raw_query,
          "the rebuilt request URI keeps the query as sent", uri);

    checkRedirect(get, target.path, prefix, target);
    return 0;
}
