// The bytes of an answer on the wire, written by the server after the chain has finished.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/answer.hpp"

namespace vorlan::frame {

// The standard reason phrase of `status`, or "" for a code without one. Pure.
std::string_view ReasonPhrase(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" for `when`. Pure.
std::string FormatHttpDate(std::chrono::system_clock::time_point when);

// HttpDate for now, recomputed at most once per second per thread. Thread-safe.
std::string_view CurrentHttpDate();

enum class ConnectionHeader {
    kNone,      // HTTP/1.1 keep-alive: nothing to say
    kKeepAlive, // an HTTP/1.0 client asked to keep the connection
    kClose,     // the server closes after this answer
};

// Appends the status line, headers (Content-Type when given, the answer's further headers,
// Date, Content-Length, Connection) and, unless `head_only` (a HEAD request), the body.
// Statuses 1xx, 204 and 304 carry neither body nor length. A status outside 100..999 is
// written as 500. Pure.
void AppendResponse(std::string& out, const Answer& answer, bool head_only,
                    ConnectionHeader connection, std::string_view date);

// A complete text/plain answer for errors the server meets before any handler runs
// (400, 431): "HTTP/1.1 <status>", "Connection: close", and the body "<status> <reason>".
std::string PlainErrorResponse(int status, std::string_view date);

} // namespace vorlan::frame
