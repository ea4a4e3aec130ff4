// The cache files on disk: what Write_Cache, Read_Cache, Cache_Authenticate_API and
// serveFromCache do to them and say about them, line by line.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "common/target.hpp"
#include "tests/support/temp_dir.hpp"
#include "vorlan-proxy/cache.hpp"

namespace vorlan::proxy {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Used only as a credential argument and through CredentialDigest. The Cache_Authenticate_API test
// checks that its digest is the plain SHA-256 hex of this whole string.
constexpr std::string_view kCredential = "c0ffee00-0000-4000-8000-000000000001:s3cret:x";

// Truncates and writes raw bytes, then sets the permissions explicitly, so the file's mode never
// depends on the umask.
void writeFile(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    fs::permissions(path, perms);
}

// Reads the whole file in binary mode, so NUL and 0xff bytes survive the comparison.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses EXPECT rather than ASSERT because the helper returns a value. On failure the zeroed struct
// is returned and the test goes on.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Puts the file's modification time far in the past, so that a rewrite cannot hide within the
// clock's resolution.
void ageFile(const fs::path& path) {
    // Sets access and modification times to the same fixed instant. Flag 0 follows symlinks.
    const timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sorted, so comparisons with expected listings do not depend on directory iteration order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CacheTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. umask 022 makes the modes checked later
    // independent of the caller's umask. The log capture starts last, so setup lines are never
    // captured.
    void SetUp() override {
        auto created = test::TempDir::Create("vorlan-proxy-cache-");
        ASSERT_TRUE(created) << created.error().message;
        dir_.emplace(std::move(*created));
        old_umask_ = ::umask(022);
        capture_.emplace();
    }
    // Only the umask needs restoring by hand; the directory and capture are released with the
    // fixture.
    void TearDown() override { ::umask(old_umask_); }

    std::string Dir() const { return dir_->Path().string(); }
    std::string PathOf(std::string_view name) const { return (*dir_ / name).string(); }
    Lines Messages() const { return capture_->Messages(); }
    // Destroying and re-creating the capture drops earlier lines, so each case sees only its own
    // messages.
    void ClearLog() {
        capture_.reset();
        capture_.emplace();
    }

    std::optional<test::TempDir> dir_;
    std::optional<base::ScopedLogCapture> capture_;
    mode_t old_umask_ = 0;
};

// ---- Write_Cache ----

TEST_F(CacheTest, WriteCacheStatesLinesAndFiles) {
    enum class Before { kMissing, kEqual, kDifferent, kDirectory, kNoDirectory };
    struct Case {
        std::string name;
        Before before;
        std::string text;
        Lines want_lines;                        // "%s" stands for the path
        std::optional<std::string> want_content; // nullopt: no regular file afterwards
    };
    const std::string old_body = "{\"name\":\"alice\",\"uid\":2001}";
    const std::string new_body = "{\"name\":\"alice\",\"uid\":2002}";
    const std::vector<Case> cases = {
        {"missing, created", Before::kMissing, new_body, {"No cache file, creating %s"}, new_body},
        {"missing, created empty", Before::kMissing, "", {"No cache file, creating %s"}, ""},
        {"equal", Before::kEqual, old_body, {}, old_body},
        {"different, rewritten",
         Before::kDifferent,
         new_body,
         {"Cache %s is stale, updating."},
         new_body},
        {"shorter text, rewritten",
         Before::kDifferent,
         old_body.substr(0, 5),
         {"Cache %s is stale, updating."},
         old_body.substr(0, 5)},
        {"missing, cannot be created",
         Before::kNoDirectory,
         new_body,
         {"No cache file, creating %s", "Can't create %s"},
         std::nullopt},
        {"unreadable, cannot be rewritten",
         Before::kDirectory,
         new_body,
         {"Cannot read %s.", "Cache %s is stale, updating.", "Cannot update %s."},
         std::nullopt},
        {"unreadable, empty text counts as equal",
         Before::kDirectory,
         "",
         {"Cannot read %s."},
         std::nullopt},
    };
    // n gives each case a fresh file. The kNoDirectory case points into a subdirectory that is
    // never created and does not use up a number.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.before == Before::kNoDirectory
                                  ? *dir_ / "absent" / "file"
                                  : *dir_ / ("file-" + std::to_string(n++));
        switch (c.before) {
        case Before::kEqual:
        case Before::kDifferent:
            writeFile(path, old_body, fs::perms(0644));
            break;
        case Before::kDirectory:
            // A directory with an entry inside: reading it as a file fails, and it cannot be
            // replaced by a file.
            fs::create_directory(path);
            fs::create_directory(path / "inside");
            break;
        case Before::kMissing:
        case Before::kNoDirectory:
            break;
        }
        ClearLog();
        Write_Cache(path.string(), c.text);

        Lines want;
        for (const std::string& line : c.want_lines) {
            want.push_back(base::Sprintf(line, path.string()));
        }
        EXPECT_EQ(Messages(), want);
        if (c.want_content) {
            EXPECT_EQ(readFile(path), *c.want_content);
            // Files that Write_Cache created or rewrote are expected at 0600. The equal case keeps
            // writeFile's 0644, showing the file was left alone.
            const mode_t want_mode = c.before == Before::kEqual ? 0644 : 0600;
            EXPECT_EQ(statOf(path).st_mode & 07777, want_mode);
        } else {
            EXPECT_FALSE(fs::is_regular_file(path));
        }
    }
    // Nothing but the files themselves is left behind: no temporary file survives.
    EXPECT_EQ(entries(dir_->Path()).size(), cases.size() - 1);
}

// After ageFile, any rewrite would move the mtime. Three more writes of the same digest must leave
// the inode and mtime as they were and log nothing.
TEST_F(CacheTest, EqualContentIsNeverRewritten) {
    const fs::path path = *dir_ / "api.cache";
    const std::string digest = CredentialDigest(kCredential);
    Write_Cache(path.string(), digest);
    ageFile(path);
    const struct stat before = statOf(path);

    ClearLog();
    for (int i = 0; i < 3; ++i) {
        Write_Cache(path.string(), digest);
    }
    const struct stat after = statOf(path);
    EXPECT_EQ(Messages(), Lines{});
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A line feed more is a different content.
    Write_Cache(path.string(), digest + "\n");
    // One extra line feed makes the content differ, so a stale line is logged and the mtime leaves
    // its aged value.
    EXPECT_EQ(Messages(), Lines{"Cache " + path.string() + " is stale, updating."});
    EXPECT_NE(statOf(path).st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// The rows show a case-sensitive byte match for the sequence quote, error, quote, colon at any
// depth; a bare marker alone is refused. In "inside a string" a backslash sits between the closing
// quote and the colon, so the sequence never occurs. A blank before the colon or "Error" in
// another case is not refused either.
TEST_F(CacheTest, BodiesWithTheErrorMarkerAreRefusedAndTheFileKept) {
    struct Case {
        std::string name;
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"top level", "{\"error\":\"no such user\"}\n", true},
        {"nested", "{\"a\":[{\"b\":{\"error\":1}}]}", true},
        {"inside a string", "{\"note\":\"\\\"error\\\":\"}", false},
        {"bare marker", "\"error\":", true},
        {"blank before the colon", "{\"error\" : \"x\"}", false},
        {"other case", "{\"Error\":\"x\"}", false},
    };
    const fs::path path = *dir_ / "response";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from "previous", so a refusal shows as that content kept and an accepted
        // text replaces it.
        writeFile(path, "previous", fs::perms(0600));
        ClearLog();
        Write_Cache(path.string(), c.text);
        EXPECT_EQ(HoldsErrorMarker(c.text), c.refused);
        if (c.refused) {
            EXPECT_EQ(Messages(), Lines{"Vorlan API returned an error, not caching: " + c.text});
            EXPECT_EQ(readFile(path), "previous");
        } else {
            EXPECT_EQ(Messages(), Lines{"Cache " + path.string() + " is stale, updating."});
            EXPECT_EQ(readFile(path), c.text);
        }
    }
}

// Readers racing with rewrites of large, different contents only ever see one of them whole.
TEST_F(CacheTest, ConcurrentReadersNeverSeePartialContent) {
    const fs::path path = *dir_ / "response";
    // The two contents differ in size and bytes, so a read mixing the two, or cut short, cannot
    // equal either one.
    const std::string a(256 * 1024, 'a');
    const std::string b = std::string(200 * 1024, 'b') + "tail";
    Write_Cache(path.string(), a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const CacheContent got = Read_Cache(path.string());
            // A not-found result counts as torn too: during a rewrite the file must never look
            // missing.
            if (!got.found || (got.content != a && got.content != b)) {
                ++torn;
            }
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                // Each writer alternates a and b, and w puts the two writers out of phase, so most
                // writes change the content.
                Write_Cache(path.string(), (i + w) % 2 == 0 ? a : b);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // After 80 writes only the response file is left; no temporary file survives.
    EXPECT_EQ(entries(dir_->Path()), std::vector<std::string>{"response"});
}

// ---- Read_Cache ----

TEST_F(CacheTest, ReadCacheFoundOrNotWithItsLines) {
    // The explicit length 21 keeps the NUL, the 0xff byte and the 12 bytes after them. Without it
    // the constructor would stop at the NUL.
    const std::string binary("{\"k\":1}\0\xff no line end", 21);
    writeFile(*dir_ / "full", binary);
    writeFile(*dir_ / "empty", "");
    fs::create_directory(*dir_ / "dir");
    struct Case {
        std::string name;
        std::string file;
        bool found;
        std::string content;
        Lines lines;
    };
    // "found" is separate from content: an empty file is found with empty content, while a missing
    // file or a directory is not found and logs its own line.
    const std::vector<Case> cases = {
        {"bytes as stored", "full", true, binary, {}},
        {"empty file is found", "empty", true, "", {}},
        {"missing", "missing", false, "", {"Cannot find cache file %s."}},
        {"a directory", "dir", false, "", {"Cannot read %s."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        const std::string path = PathOf(c.file);
        const CacheContent got = Read_Cache(path);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.content, c.content);
        Lines want;
        for (const std::string& line : c.lines) {
            want.push_back(base::Sprintf(line, path));
        }
        EXPECT_EQ(Messages(), want);
    }
}

// A read is answered from memory only while the file is the one read before: every way the
// file can change under the proxy must show on the next read.
TEST_F(CacheTest, ReadCacheSeesEveryChangeToAFileReadBefore) {
    const fs::path file = *dir_ / "answer";
    const std::string path = file.string();
    struct Step {
        std::string name;
        std::function<void()> change;
        bool found;
        std::string content;
    };
    // Steps run in order on the same file, each starting from the state the last one left. "made
    // unreadable" expects the old content only for euid 0, because root reads a file whatever its
    // permission bits.
    const std::vector<Step> steps = {
        {"first read", [&] { writeFile(file, "{\"v\":1}"); }, true, "{\"v\":1}"},
        {"unchanged", [] {}, true, "{\"v\":1}"},
        {"replaced by a rename", [&] { Write_Cache(path, "{\"v\":2}"); }, true, "{\"v\":2}"},
        {"rewritten in place, same size, same times",
         [&] {
             // Rewrites in place with the same size, then restores the original times. The next
             // read must still return the new content, so size and timestamps alone cannot be what
             // Read_Cache relies on.
             const struct stat before = statOf(file);
             writeFile(file, "{\"v\":3}");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         true, "{\"v\":3}"},
        {"made unreadable", [&] { fs::permissions(file, fs::perms::none); }, ::geteuid() == 0,
         ::geteuid() == 0 ? "{\"v\":3}" : ""},
        {"removed", [&] { fs::remove(file); }, false, ""},
        {"created again", [&] { writeFile(file, "{\"v\":4}"); }, true, "{\"v\":4}"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const CacheContent got = Read_Cache(path);
        EXPECT_EQ(got.found, step.found);
        EXPECT_EQ(got.content, step.content);
    }
}

// ---- Cache_Authenticate_API ----

TEST_F(CacheTest, CacheAuthenticateComparesTheStoredDigestExactly) {
    // The digest is the lowercase SHA-256 hex of the whole credential, 64 characters long.
    const std::string digest = CredentialDigest(kCredential);
    ASSERT_EQ(digest, base::Sha256Hex(kCredential));
    ASSERT_EQ(digest.size(), 64U);
    std::string last_changed = digest;
    // Swaps the last character between '0' and '1', so it always differs and stays a hex digit.
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Case {
        std::string name;
        std::optional<std::string> stored; // nullopt: api.cache missing
        bool as_directory = false;
        std::string cache_dir_suffix;
        bool want;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"same credential", digest, false, "", true, {}},
        {"trailing slash in the directory", digest, false, "/", true, {}},
        {"line feed added", digest + "\n", false, "", false, {}},
        {"blank added in front", " " + digest, false, "", false, {}},
        {"last digit differs", last_changed, false, "", false, {}},
        {"upper-case digits", upper, false, "", false, {}},
        {"another credential", CredentialDigest("other:key"), false, "", false, {}},
        {"empty api.cache", "", false, "", false, {}},
        {"missing", std::nullopt, false, "", false, {"Cannot find cache file %s."}},
        {"unreadable", std::nullopt, true, "", false, {"Cannot read %s."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears the directory left by the "unreadable" row.
        fs::remove_all(*dir_ / "api.cache");
        if (c.stored) {
            writeFile(*dir_ / "api.cache", *c.stored, fs::perms(0600));
        } else if (c.as_directory) {
            fs::create_directory(*dir_ / "api.cache");
        }
        ClearLog();
        // The expected log path is cache_dir plus "/api.cache". Only the missing and unreadable
        // rows log anything, and both use no suffix. The "/" suffix row still matches without
        // logging.
        const std::string cache_dir = Dir() + c.cache_dir_suffix;
        EXPECT_EQ(Cache_Authenticate_API(cache_dir, kCredential), c.want);
        Lines want;
        for (const std::string& line : c.lines) {
            want.push_back(base::Sprintf(line, cache_dir + "/api.cache"));
        }
        EXPECT_EQ(Messages(), want);
    }
}

// ---- serveFromCache ----

TEST_F(CacheTest, ServeFromCacheAnswersAndLines) {
    // The api.cache check comes first: when it fails, the answer is 401 and no "Pulling" line
    // appears. A digest mismatch, including one extra line feed, logs nothing. Only a matching
    // digest reaches the response file, which answers 200 or 502.
    enum class File { kMissing, kContent, kEmpty, kDirectory };
    struct Case {
        std::string name;
        std::optional<std::string> api_cache; // nullopt: missing
        File response;
        int want_status;
        std::string want_type;
        std::string want_body;
        bool want_aborted;
        Lines lines; // "%a" for the api.cache path, "%r" for the response file path
    };
    const std::string good = CredentialDigest(kCredential);
    const std::string body = "{\"public_key\":\"ssh-ed25519 AAAA alice\"}\n";
    const std::string unauthorised = "{\"error\":\"api authentication failure [Vorlan Proxy]\"}";
    const std::string no_cache = "{\"error\":\"Can't pull data from proxy cache\"}";
    const std::string json_error = "application/json; charset=utf-8";
    const std::vector<Case> cases = {
        {"served",
         good,
         File::kContent,
         200,
         "application/json",
         body,
         false,
         {"Pulling authentication from cache.", "Vorlan API unavailable, serving cache %r"}},
        {"empty file served",
         good,
         File::kEmpty,
         200,
         "application/json",
         "",
         false,
         {"Pulling authentication from cache.", "Vorlan API unavailable, serving cache %r"}},
        {"api.cache missing",
         std::nullopt,
         File::kContent,
         401,
         json_error,
         unauthorised,
         true,
         {"Cannot find cache file %a."}},
        {"digest differs",
         CredentialDigest("someone:else"),
         File::kContent,
         401,
         json_error,
         unauthorised,
         true,
         {}},
        {"digest with a line feed",
         good + "\n",
         File::kContent,
         401,
         json_error,
         unauthorised,
         true,
         {}},
        {"response file missing",
         good,
         File::kMissing,
         502,
         json_error,
         no_cache,
         true,
         {"Pulling authentication from cache.", "Cannot find cache file %r."}},
        {"response file unreadable",
         good,
         File::kDirectory,
         502,
         json_error,
         no_cache,
         true,
         {"Pulling authentication from cache.", "Cannot read %r."}},
    };
    const std::string target = "/api/v1/query/passwd/username/alice";
    frame::RequestTarget parsed;
    ASSERT_TRUE(frame::ParseRequestTarget(target, false, parsed));
    const frame::RequestHead head{"GET", target, 11, {}};
    const std::string api_path = PathOf("api.cache");
    // The response path is passed to serveFromCache as is, so its file name is arbitrary.
    const std::string response_path = PathOf("4f1d");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(api_path);
        fs::remove_all(response_path);
        if (c.api_cache) {
            writeFile(api_path, *c.api_cache, fs::perms(0600));
        }
        switch (c.response) {
        case File::kContent:
            writeFile(response_path, body, fs::perms(0600));
            break;
        case File::kEmpty:
            writeFile(response_path, "", fs::perms(0600));
            break;
        case File::kDirectory:
            fs::create_directory(response_path);
            break;
        case File::kMissing:
            break;
        }
        // The listing is taken after setup, so any file the fallback creates or removes shows up
        // as a difference.
        const auto before = entries(dir_->Path());
        frame::Context ctx;
        // serveFromCache is called directly with no engine, so the pointer for the engine's
        // Trusted() is null.
        ctx.Begin(head, &parsed, "127.0.0.1", nullptr);
        ClearLog();
        serveFromCache(ctx, Dir(), kCredential, response_path);

        EXPECT_EQ(ctx.CurrentAnswer().status, c.want_status);
        EXPECT_TRUE(ctx.Answered());
        EXPECT_EQ(ctx.CurrentAnswer().content_type, c.want_type);
        EXPECT_EQ(ctx.CurrentAnswer().body, c.want_body);
        EXPECT_EQ(ctx.IsAborted(), c.want_aborted);
        Lines want;
        for (std::string line : c.lines) {
            // Only the first placeholder of each kind is replaced; each expected line holds at
            // most one.
            if (auto at = line.find("%a"); at != std::string::npos) {
                line.replace(at, 2, api_path);
            }
            if (auto at = line.find("%r"); at != std::string::npos) {
                line.replace(at, 2, response_path);
            }
            want.push_back(line);
        }
        EXPECT_EQ(Messages(), want);
        EXPECT_EQ(entries(dir_->Path()), before) << "the fallback must never write";
        // The fallback must also leave api.cache's bytes untouched.
        if (c.api_cache) {
            EXPECT_EQ(readFile(api_path), *c.api_cache);
        }
    }
}

} // namespace
} // namespace vorlan::proxy
