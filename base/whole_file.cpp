#include "base/whole_file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/unique_fd.hpp"

namespace vorlan::base {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// A clash of temporary names needs another writer that picked the same process id, counter
// and clock reading; a few retries are plenty, and the bound keeps a broken directory from
// spinning us.
constexpr int kMaxTempNameAttempts = 16;
// Leaves room within NAME_MAX for the dot and the suffix of the temporary name.
constexpr std::size_t kMaxTempBaseLength = 200;

// strerror is not thread-safe; the GNU strerror_r returns the text, in `buffer` or static.
std::string systemErrorText(int error) {
    std::array<char, 256> buffer{};
    return ::strerror_r(error, buffer.data(), buffer.size());
}

// Removes the temporary file unless the rename has taken it over.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (armed_) {
            ::unlink(path_.c_str());
        }
    }

    void Release() { armed_ = false; }

private:
    std::string path_;
    bool armed_ = true;
};

std::string uniqueSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    static constexpr std::string_view kHex = "0123456789abcdef";
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string suffix = ".tmp-";
    for (const std::uint64_t part :
         {static_cast<std::uint64_t>(::getpid()), counter.fetch_add(1), now}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            suffix.push_back(kHex[(part >> shift) & 0xFu]);
        }
    }
    return suffix;
}

// 0 or the errno value of the failed write.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Makes the rename durable. The new content is already in place when this runs, so only a
// failure of the flush itself is reported: a directory that cannot be opened for reading, or
// a file system that does not sync directories (EINVAL), leaves durability to the system.
int syncDirectory(const std::string& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return 0;
    }
    if (::fsync(fd.Get()) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

} // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return Fail(systemErrorText(errno));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        return Fail(systemErrorText(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return Fail(systemErrorText(EISDIR));
    }
    // The size from fstat is only a hint: the file may grow meanwhile, and some files report 0.
    // Asking for one byte more than it says lets a regular file end in one read.
    const bool regular = S_ISREG(info.st_mode);
    std::size_t want =
        regular && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : kReadChunk;
    std::string content;
    for (;;) {
        const std::size_t old_size = content.size();
        content.resize(old_size + want);
        const ssize_t got = ::read(fd.Get(), content.data() + old_size, want);
        if (got < 0) {
            const int error = errno;
            content.resize(old_size);
            if (error == EINTR) {
                continue;
            }
            return Fail(systemErrorText(error));
        }
        content.resize(old_size + static_cast<std::size_t>(got));
        // A regular file gives less than asked for only at its end.
        if (got == 0 || (regular && static_cast<std::size_t>(got) < want)) {
            return content;
        }
        want = kReadChunk;
    }
}

Result<void> ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
    if (path.empty()) {
        return Fail(systemErrorText(ENOENT));
    }
    const std::size_t slash = path.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = path.substr(prefix.size(), kMaxTempBaseLength);

    // The temporary file must live in the target's directory: rename is atomic only within
    // one file system.
    std::string temp_path;
    int raw_fd = -1;
    for (int attempt = 0; attempt < kMaxTempNameAttempts && raw_fd < 0; ++attempt) {
        temp_path = prefix;
        temp_path += '.';
        temp_path += base;
        temp_path += uniqueSuffix();
        raw_fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (raw_fd < 0 && errno != EEXIST) {
            return Fail(systemErrorText(errno));
        }
    }
    if (raw_fd < 0) {
        return Fail(systemErrorText(EEXIST));
    }
    UniqueFd fd(raw_fd);
    TempFileGuard guard(temp_path);

    if (const int error = writeAll(fd.Get(), content); error != 0) {
        return Fail(systemErrorText(error));
    }
    // Without the flush, a crash soon after the rename can leave an empty file under the
    // target's name on some file systems.
    if (::fsync(fd.Get()) != 0) {
        return Fail(systemErrorText(errno));
    }
    if (const int error = fd.Close(); error != 0) {
        return Fail(systemErrorText(error));
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        return Fail(systemErrorText(errno));
    }
    guard.Release();
    if (const int error = syncDirectory(directory); error != 0) {
        return Fail(systemErrorText(error));
    }
    return {};
}

} // namespace vorlan::base
