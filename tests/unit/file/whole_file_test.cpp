/*
 * Tests ReadWholeFile and ReplaceFileAtomically against real files in a fresh directory per test.
 * The cases cover byte-exact reads, the system's error text on failure, the created mode after the
 * umask, and replacement by a new inode that leaves no temporary file. They also cover failure in
 * a read-only directory, run as an unprivileged child when the test runs as root, and readers
 * racing a writer. After most operations, Entries lists the directory to show that nothing was
 * left behind.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/whole_file.hpp"

namespace vorlan::base {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back. The mask is process-wide,
    // so it holds for every file created while the object lives.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // data() is writable since C++17, so mkdtemp fills in the name inside the pattern string
        // itself.
        std::string pattern = (fs::temp_directory_path() / "vorlan-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        std::error_code ignored;
        // Owner rights are added back first because one test leaves a 0555 directory, and
        // remove_all could not delete that directory's entries otherwise.
        for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(dir_, ignored);
    }

    std::string Path(std::string_view name) const { return (dir_ / name).string(); }

    // Every name in `dir`, sorted: shows a temporary file that was left behind.
    static std::vector<std::string> Entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static void WriteFile(const std::string& path, std::string_view content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good());
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Masks off the file-type bits so the result compares directly with modes such as 0600.
    static mode_t Mode(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(WholeFileTest, ReadReturnsEveryByte) {
    // 131 is odd and so coprime with 256, so the pattern cycles through every byte value, NUL
    // included. A read that drops, alters or stops short on any byte shows.
    std::string big(200 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 131) % 256);
    }
    const std::vector<std::string> contents = {"", "{0 0}", "a\0b\n"s, big};
    for (const auto& content : contents) {
        SCOPED_TRACE(content.size());
        WriteFile(Path("f"), content);
        const auto got = ReadWholeFile(Path("f"));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, content);
    }
}

TEST_F(WholeFileTest, ReadFailsWithTheSystemsText) {
    fs::create_directory(dir_ / "sub");
    WriteFile(Path("plain"), "x");
    struct Case {
        std::string_view name;
        std::string path;
        std::string_view want;
    };
    // The third case uses a regular file as a directory component, which the system reports as
    // "Not a directory".
    const std::vector<Case> cases = {
        {"missing", Path("missing"), "No such file or directory"},
        {"directory", Path("sub"), "Is a directory"},
        {"through a file", Path("plain/x"), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ReadWholeFile(c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.want);
    }
}

TEST_F(WholeFileTest, ReplaceCreatesTheFileWithTheModeLessTheUmask) {
    struct Case {
        std::string_view name;
        mode_t mode;
        mode_t mask;
        mode_t want;
    };
    // Worked case: mode 0660 under umask 027 gives 0660 & ~027 = 0640. Mode 0644 under umask 077
    // leaves 0600.
    const std::vector<Case> cases = {
        {"default mode", 0600, 022, 0600},
        {"group bits kept", 0660, 027, 0640},
        {"umask removes more", 0644, 077, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name));
        {
            // The mask lives only for the write; the checks and the next case run under the
            // process's own umask.
            ScopedUmask mask(c.mask);
            const auto written = ReplaceFileAtomically(path, "{18446 0}", c.mode);
            ASSERT_TRUE(written) << written.error().message;
        }
        EXPECT_EQ(ReadFile(path), "{18446 0}");
        EXPECT_EQ(Mode(path), c.want);
    }
    EXPECT_EQ(Entries(dir_),
              (std::vector<std::string>{"default mode", "group bits kept", "umask removes more"}));
}

TEST_F(WholeFileTest, ReplaceSwapsInANewFile) {
    const std::string path = Path("api.cache");
    // The old content is longer than the new, so an in-place overwrite without truncation would
    // leave a tail behind.
    WriteFile(path, "old content, longer than the new one");
    ::chmod(path.c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A reader that opened the old file keeps reading the old content in full.
    std::ifstream early_reader(path, std::ios::binary);

    ScopedUmask mask(022);
    const auto written = ReplaceFileAtomically(path, "new");
    ASSERT_TRUE(written) << written.error().message;

    EXPECT_EQ(ReadFile(path), "new");
    // The old file was 0644 but the result is 0600: the replacement is a new file with the default
    // mode, not one carrying over the old permissions.
    EXPECT_EQ(Mode(path), 0600);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A different inode shows the path now names another file rather than the old one rewritten.
    EXPECT_NE(after.st_ino, before.st_ino);
    const std::string early_content{std::istreambuf_iterator<char>(early_reader),
                                    std::istreambuf_iterator<char>()};
    EXPECT_EQ(early_content, "old content, longer than the new one");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"api.cache"});

    ASSERT_TRUE(ReplaceFileAtomically(path, ""));
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(WholeFileTest, ReplaceTakesARelativePath) {
    const fs::path old_cwd = fs::current_path();
    // The working directory is restored before any assertion, so a failed ASSERT cannot leave
    // later tests inside the removed directory.
    fs::current_path(dir_);
    const auto written = ReplaceFileAtomically("waldo", "{0 0}");
    fs::current_path(old_cwd);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(ReadFile(Path("waldo")), "{0 0}");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"waldo"});
}

TEST_F(WholeFileTest, FailedReplaceLeavesNothingBehind) {
    // A directory in the target's place makes the rename fail after the temporary file has
    // been written, which is the path that has something to clean up.
    fs::create_directory(dir_ / "taken");
    WriteFile(Path("taken/inner"), "kept");
    struct Case {
        std::string_view name;
        std::string path;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"missing directory", Path("missing/f"), "No such file or directory"},
        {"target is a directory", Path("taken"), "Is a directory"},
        {"empty path", "", "No such file or directory"},
    };
    // After every case, the directory listings show that no temporary file was left beside the
    // target or inside the directory that blocks it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = ReplaceFileAtomically(c.path, "content");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.want);
        EXPECT_EQ(Entries(dir_), std::vector<std::string>{"taken"});
        EXPECT_EQ(Entries(dir_ / "taken"), std::vector<std::string>{"inner"});
    }
}

TEST_F(WholeFileTest, ReplaceInAnUnwritableDirectoryFails) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    const std::string path = (locked / "waldo").string();
    WriteFile(path, "{5 0}");
    ::chmod(dir_.c_str(), 0755);
    ::chmod(locked.c_str(), 0555);

    // Exit codes of the attempt: 0 the expected failure, 1 success, 2 another error.
    auto attempt = [&path] {
        const auto written = ReplaceFileAtomically(path, "{9 0}");
        if (written) {
            return 1;
        }
        return written.error().message == "Permission denied" ? 0 : 2;
    };
    int outcome = 0;
    if (::geteuid() != 0) {
        outcome = attempt();
    } else {
        // Root writes anywhere, so the attempt runs in a child that gives up root first.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The groups and the gid are dropped before the uid, because once the uid is no longer
            // root those calls would fail.
            constexpr uid_t kNobody = 65534;
            // Exit code 3 lies outside the attempt's 0 to 2, so a failed privilege drop is told
            // apart from a replace outcome.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0) {
                ::_exit(3);
            }
            ::_exit(attempt());
        }
        // The child ends through _exit, skipping gtest's handlers and destructors, so its result
        // reaches the parent only through this status.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
    }
    EXPECT_EQ(outcome, 0);
    // The unchanged content and the single entry show that the refused replace neither touched the
    // target nor left a temporary file.
    EXPECT_EQ(ReadFile(path), "{5 0}");
    EXPECT_EQ(Entries(locked), std::vector<std::string>{"waldo"});
}

TEST_F(WholeFileTest, ConcurrentReadersNeverSeePartialContent) {
    const std::string path = Path("shared");
    // Different lengths and bytes, so that a mix or a cut shows.
    const std::string first(std::size_t{128} * 1024, 'a');
    // 128 KiB of 'a' and 96 KiB + 1 of 'b': a read that mixes the two or stops short matches
    // neither.
    const std::string second(std::size_t{96} * 1024 + 1, 'b');
    ASSERT_TRUE(ReplaceFileAtomically(path, first));

    constexpr int kWrites = 60;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad_reads{0};
    // Each reader loops until the writes end. A failed read, or content that is not exactly one of
    // the two versions, counts as bad.
    auto reader = [&] {
        while (!done.load()) {
            const auto got = ReadWholeFile(path);
            if (!got || (*got != first && *got != second)) {
                ++bad_reads;
            }
            ++reads;
        }
    };
    std::thread reader_one(reader);
    std::thread reader_two(reader);
    int failed_writes = 0;
    for (int i = 0; i < kWrites; ++i) {
        // Even passes write the second content, so the file alternates on each pass and ends on
        // the first after 60 writes.
        if (!ReplaceFileAtomically(path, i % 2 == 0 ? second : first)) {
            ++failed_writes;
        }
    }
    done = true;
    reader_one.join();
    reader_two.join();

    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(bad_reads.load(), 0);
    // A positive read count rules out readers that never ran, which would make the zero bad-read
    // count meaningless.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"shared"});
}

} // namespace
} // namespace vorlan::base
