/*
 * Makes a uniquely named directory with mkdtemp and ties its removal to the object's life. A move
 * hands the path over and leaves the source with an empty path, which remove() skips, so the
 * emptied object deletes nothing.
 */
#include "tests/support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vorlan::test {

base::Result<TempDir> TempDir::Create(std::string_view prefix) {
    const char* base_dir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): test set-up
    std::filesystem::path parent = base_dir != nullptr && *base_dir != '\0' ? base_dir : "/tmp";
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return base::Fail("mkdtemp " + pattern + ": " +
                          std::error_code(errno, std::generic_category()).message());
    }
    return TempDir(std::filesystem::path(buffer.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The tree this object already owns is removed before it takes the other's path, so it is
        // not orphaned.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

void TempDir::remove() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }
}

} // namespace vorlan::test
