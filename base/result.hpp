// Error values shared by every module: a function that can fail returns Result<T>,
// and its caller tests it at once.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vorlan::base {

// An error carries the exact text that a caller may log or show.
struct Error {
    std::string message;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Builds the failed form of any Result: `return Fail("Cannot open ...");`.
inline tl::unexpected<Error> Fail(std::string message) {
    return tl::unexpected<Error>(Error{std::move(message)});
}

} // namespace vorlan::base
