/*
 * Serializes an Answer into HTTP/1.1 bytes. It looks up reason phrases in a fixed table and
 * formats the Date header, caching it per thread for each second. It then assembles the status
 * line, headers and body, leaving the body and Content-Length out where the status forbids them.
 * PlainErrorResponse builds an Answer and passes it through the same assembly.
 */
#include "common/response.hpp"

#include <array>
#include <ctime>
#include <utility>

namespace vorlan::frame {
namespace {

// Lookup is a linear scan. A code missing from the table gets an empty phrase, so its status line
// ends in a space, as in "HTTP/1.1 299 ".
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// Digits come out least significant first and are emitted in reverse. The do-while makes 0 print
// as "0", and 24 slots exceed the 20 digits of the largest 64-bit value.
void appendNumber(std::string& out, std::size_t value) {
    std::array<char, 24> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out.push_back(digits[--n]);
    }
}

} // namespace

std::string_view ReasonPhrase(int status) {
    for (const auto& [code, phrase] : kReasons) {
        if (code == status) {
            return phrase;
        }
    }
    return "";
}

std::string FormatHttpDate(std::chrono::system_clock::time_point when) {
    // to_time_t drops the fraction of a second. gmtime_r gives UTC fields, which suits the fixed
    // "GMT" suffix.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 40> buffer{};
    // The C locale is in force (no setlocale call), so the names are English.
    const std::size_t n =
        std::strftime(buffer.data(), buffer.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(buffer.data(), n);
}

std::string_view CurrentHttpDate() {
    // A start value of -1 makes the first call on each thread format.
    thread_local std::time_t cached_second = -1;
    thread_local std::string cached;
    const auto now = std::chrono::system_clock::now();
    const std::time_t second = std::chrono::system_clock::to_time_t(now);
    if (second != cached_second) {
        cached = FormatHttpDate(now);
        cached_second = second;
    }
    // The view points into thread-local storage and stays valid until a call on the same thread in
    // a later second replaces the text.
    return cached;
}

void AppendResponse(std::string& out, const Answer& answer, bool head_only,
                    ConnectionHeader connection, std::string_view date) {
    // Example: 42 or 1000 is written as 500, with 500's reason phrase.
    const int status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500;
    // Example: 204 gets no Content-Length line and no body, even when the answer holds one.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::size_t>(status));
    out.push_back(' ');
    out.append(ReasonPhrase(status));
    out.append("\r\n");
    if (!answer.content_type.empty()) {
        out.append("Content-Type: ");
        out.append(answer.content_type);
        out.append("\r\n");
    }
    for (const auto& [name, value] : answer.headers) {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    }
    out.append("Date: ");
    out.append(date);
    out.append("\r\n");
    if (!bodiless) {
        out.append("Content-Length: ");
        // The length is the body size even for a HEAD request, so HEAD reports what GET would
        // send.
        appendNumber(out, answer.body.size());
        out.append("\r\n");
    }
    // kNone writes no Connection header.
    if (connection == ConnectionHeader::kKeepAlive) {
        out.append("Connection: keep-alive\r\n");
    } else if (connection == ConnectionHeader::kClose) {
        out.append("Connection: close\r\n");
    }
    out.append("\r\n");
    if (!head_only && !bodiless) {
        out.append(answer.body);
    }
}

std::string PlainErrorResponse(int status, std::string_view date) {
    Answer answer;
    answer.status = status;
    answer.given = true;
    answer.content_type = "text/plain; charset=utf-8";
    // Example: 404 gives the body "404 Not Found".
    answer.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
    std::string out;
    // Every plain error answer carries "Connection: close" and includes its body.
    AppendResponse(out, answer, false, ConnectionHeader::kClose, date);
    return out;
}

} // namespace vorlan::frame
