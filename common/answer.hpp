// The answer to one request as handlers build it; the server writes it once the chain is done.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorlan::frame {

struct Answer {
    int status = 200;   // 200 unless a handler set another
    bool given = false; // a handler answered (as opposed to only setting a status)
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // further response headers
};

} // namespace vorlan::frame
