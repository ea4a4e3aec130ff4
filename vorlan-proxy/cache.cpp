#include "vorlan-proxy/cache.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/unique_fd.hpp"
#include "base/whole_file.hpp"

namespace vorlan::proxy {
namespace {

using base::UniqueFd;

// Growth step when a file turns out longer than its size said.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

enum class ReadOutcome { kRead, kNoStatus, kUnreadable };

struct FileRead {
    ReadOutcome outcome = ReadOutcome::kRead;
    std::string content;
};

// What a file held when it was last read, and the status that identifies that version.
struct Snapshot {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    std::shared_ptr<const std::string> content;

    bool Matches(const struct stat& info) const {
        return info.st_dev == device && info.st_ino == inode && info.st_size == size &&
               info.st_mtim.tv_sec == modified.tv_sec && info.st_mtim.tv_nsec == modified.tv_nsec &&
               info.st_ctim.tv_sec == changed.tv_sec && info.st_ctim.tv_nsec == changed.tv_nsec;
    }
};

// Every relayed request reads two cache files whose content almost never changes. A file is
// read again only when its status differs from the one it had when it was last read: our own
// writes always put a new inode in place (rename), and a change made in place by someone else
// moves its change time. So the common case costs one stat() instead of open, fstat, read and
// close. Regular files only; bounded, and simply emptied when full.
class SnapshotCache {
public:
    std::shared_ptr<const std::string> Find(const std::string& path, const struct stat& info) {
        const std::shared_lock lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !it->second.Matches(info)) {
            return nullptr;
        }
        return it->second.content;
    }

    void Keep(const std::string& path, const struct stat& info, const std::string& content) {
        if (!S_ISREG(info.st_mode) || content.size() > kMaxBytes / 16 ||
            static_cast<off_t>(content.size()) != info.st_size) {
            return;
        }
        Snapshot snapshot{info.st_dev,  info.st_ino,  info.st_size,
                          info.st_mtim, info.st_ctim, std::make_shared<std::string>(content)};
        const std::unique_lock lock(mutex_);
        if (auto it = entries_.find(path); it != entries_.end()) {
            bytes_ -= it->second.content->size();
            entries_.erase(it);
        }
        if (entries_.size() >= kMaxEntries || bytes_ + content.size() > kMaxBytes) {
            entries_.clear();
            bytes_ = 0;
        }
        bytes_ += content.size();
        entries_.emplace(path, std::move(snapshot));
    }

private:
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kMaxBytes = std::size_t{32} * 1024 * 1024;

    std::shared_mutex mutex_;
    std::unordered_map<std::string, Snapshot> entries_;
    std::size_t bytes_ = 0;
};

SnapshotCache& snapshots() {
    static SnapshotCache cache;
    return cache;
}

// Reads the open file `fd` to its end, into a buffer of the file's own size (one read for a
// file that does not change meanwhile); `info` is its status.
FileRead readAll(int fd, const struct stat& info) {
    const bool regular = S_ISREG(info.st_mode);
    FileRead result;
    std::size_t want =
        regular && info.st_size >= 0 ? static_cast<std::size_t>(info.st_size) + 1 : kReadChunk;
    for (;;) {
        const std::size_t old_size = result.content.size();
        result.content.resize(old_size + want);
        const ssize_t got = ::read(fd, result.content.data() + old_size, want);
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

// Reads the whole file without logging: from the snapshot when the file is unchanged.
FileRead readQuietly(const std::string& path) {
    struct stat before {};
    const bool has_status = ::stat(path.c_str(), &before) == 0;
    if (has_status) {
        if (auto content = snapshots().Find(path, before)) {
            return {ReadOutcome::kRead, *content};
        }
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return {has_status ? ReadOutcome::kUnreadable : ReadOutcome::kNoStatus, {}};
    }
    // The status of what was opened, which a rename may have put in place since the stat.
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return {ReadOutcome::kUnreadable, {}};
    }
    FileRead read = readAll(fd.Get(), info);
    if (read.outcome == ReadOutcome::kRead) {
        snapshots().Keep(path, info, read.content);
    }
    return read;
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
