// A temporary directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vorlan::test {

class TempDir {
public:
    // Creates a fresh directory (mode 0700) under $TMPDIR, or /tmp when it is unset, named
    // `prefix` followed by random characters. Fails with the system's reason.
    static base::Result<TempDir> Create(std::string_view prefix = "vorlan-test-");

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Removes the directory tree; errors are ignored.
    ~TempDir();

    const std::filesystem::path& Path() const { return path_; }
    // Path() / name.
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

} // namespace vorlan::test
