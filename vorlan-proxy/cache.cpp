#include "vorlan-proxy/cache.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <openssl/crypto.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/whole_file.hpp"

namespace vorlan::proxy {
namespace {

// Growth step when a file turns out longer than its size said.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

bool statusReadable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

enum class ReadOutcome { kRead, kNoStatus, kUnreadable };

struct FileRead {
    ReadOutcome outcome = ReadOutcome::kRead;
    std::string content;
};

// Reads the whole file without logging. Every relayed request reads two cache files, so this
// reads into a buffer of the file's own size (one read for a file that does not change
// meanwhile) instead of a general reader's scratch chunks, and asks for the status only when
// the file cannot be opened.
FileRead readQuietly(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return {statusReadable(path) ? ReadOutcome::kUnreadable : ReadOutcome::kNoStatus, {}};
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return {ReadOutcome::kUnreadable, {}};
    }
    const bool regular = S_ISREG(info.st_mode);
    FileRead result;
    std::size_t want =
        regular && info.st_size >= 0 ? static_cast<std::size_t>(info.st_size) + 1 : kReadChunk;
    for (;;) {
        const std::size_t old_size = result.content.size();
        result.content.resize(old_size + want);
        const ssize_t got = ::read(fd.Get(), result.content.data() + old_size, want);
        if (got < 0) {
            result.content.resize(old_size);
            if (errno == EINTR) {
                continue;
            }
            return {ReadOutcome::kUnreadable, {}};
        }
        result.content.resize(old_size + static_cast<std::size_t>(got));
        // A regular file gives less than asked for only at its end.
        if (got == 0 || (regular && static_cast<std::size_t>(got) < want)) {
            return result;
        }
        want = kReadChunk;
    }
}

} // namespace

bool HoldsErrorMarker(std::string_view text) {
    return text.find(kErrorMarker) != std::string_view::npos;
}

std::string CredentialDigest(std::string_view credential) {
    return base::Sha256Hex(credential);
}

std::string ApiCachePath(std::string_view cache_dir) {
    std::string path(cache_dir);
    path += '/';
    path += kApiCacheName;
    return path;
}

CacheContent Read_Cache(const std::string& path) {
    FileRead file = readQuietly(path);
    switch (file.outcome) {
    case ReadOutcome::kNoStatus:
        base::Logf("Cannot find cache file %s.\n", path);
        return {};
    case ReadOutcome::kUnreadable:
        base::Logf("Cannot read %s.\n", path);
        return {};
    case ReadOutcome::kRead:
        break;
    }
    return {std::move(file.content), true};
}

void Write_Cache(const std::string& path, std::string_view text) {
    if (HoldsErrorMarker(text)) {
        base::Logf("Vorlan API returned an error, not caching: %s\n", text);
        return;
    }
    // Compare first: an unchanged answer, the common case, costs one read and never a write.
    FileRead current = readQuietly(path);
    if (current.outcome == ReadOutcome::kNoStatus) {
        base::Logf("No cache file, creating %s\n", path);
        if (!base::ReplaceFileAtomically(path, text, kCacheFileMode)) {
            base::Logf("Can't create %s\n", path);
            return;
        }
        current.content = Read_Cache(path).content;
    } else if (current.outcome == ReadOutcome::kUnreadable) {
        base::Logf("Cannot read %s.\n", path);
    }
    if (current.content == text) {
        return;
    }
    base::Logf("Cache %s is stale, updating.\n", path);
    if (!base::ReplaceFileAtomically(path, text, kCacheFileMode)) {
        base::Logf("Cannot update %s.\n", path);
    }
}

bool Cache_Authenticate_API(std::string_view cache_dir, std::string_view credential) {
    const CacheContent stored = Read_Cache(ApiCachePath(cache_dir));
    if (!stored.found) {
        return false;
    }
    const std::string digest = CredentialDigest(credential);
    if (stored.content.size() != digest.size()) {
        return false;
    }
    // Constant time: how long this takes must not tell a caller how much of a guess was right.
    return CRYPTO_memcmp(stored.content.data(), digest.data(), digest.size()) == 0;
}

void serveFromCache(frame::Context& ctx, std::string_view cache_dir, std::string_view credential,
                    const std::string& response_path) {
    if (!Cache_Authenticate_API(cache_dir, credential)) {
        ctx.AnswerError(401, "api authentication failure [Vorlan Proxy]");
        ctx.Abort();
        return;
    }
    base::LogLine("Pulling authentication from cache.\n");
    CacheContent cached = Read_Cache(response_path);
    if (!cached.found) {
        ctx.AnswerError(502, "Can't pull data from proxy cache");
        ctx.Abort();
        return;
    }
    ctx.AnswerBytes(200, "application/json", std::move(cached.content));
    base::Logf("Vorlan API unavailable, serving cache %s\n", response_path);
}

} // namespace vorlan::proxy
