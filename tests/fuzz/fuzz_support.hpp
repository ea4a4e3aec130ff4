// What the harnesses share: failing loudly when a property breaks, and the few shapes of input
// they need (text views, pieces split at a separator, a file that exists only in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace vorlan::fuzz {

// Reports a broken property and aborts, which libFuzzer records as a crash of this input.
[[noreturn]] inline void Fail(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

inline void Check(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) {
        Fail(property, detail);
    }
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits at every `separator`; n separators give n + 1 pieces.
inline std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

// The i-th piece, or "" past the end.
inline std::string_view Piece(const std::vector<std::string_view>& pieces, std::size_t i) {
    return i < pieces.size() ? pieces[i] : std::string_view{};
}

// For loaders that only take a path: an anonymous in-memory file reached as
// /proc/self/fd/<n>, so a harness never touches a real file system. Each open of the path
// starts at offset 0. Not thread-safe; one per harness.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("vorlan-fuzz", MFD_CLOEXEC)) {
        Check(fd_ >= 0, "memfd_create works");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& Path() const { return path_; }

    void Replace(std::string_view content) {
        Check(::ftruncate(fd_, 0) == 0, "memfd truncates");
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done,
                                       static_cast<off_t>(done));
            Check(n > 0, "memfd takes the content");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::string path_;
};

} // namespace vorlan::fuzz
