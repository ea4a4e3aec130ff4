// The waldo file as the shipper reads it at start-up and writes it while running.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"
#include "vorlan-tail/waldo.hpp"

namespace vorlan::tail {
namespace {

namespace fs = std::filesystem;

// PositionText writes "{offset whence}" with one blank between the two, covering negative values
// and the full int64 range.
TEST(PositionText, IsBraceOffsetBlankWhenceBrace) {
    EXPECT_EQ(PositionText(0, 0), "{0 0}");
    EXPECT_EQ(PositionText(18446, 0), "{18446 0}");
    EXPECT_EQ(PositionText(-5, 0), "{-5 0}");
    EXPECT_EQ(PositionText(INT64_MAX, 0), "{9223372036854775807 0}");
}

// ParseWaldo needs at least three bytes and skips the first without looking at it. It reads the
// text up to the first blank, or the whole rest when there is none, as a signed decimal int64 and
// ignores everything after. Example: "{1234 7}" loses "{", splits off "1234" at the blank and
// yields 1234.
TEST(ParseWaldo, Content) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::int64_t> want; // nothing: a failure with `error`
        std::string error;
    };
    // Only a piece made entirely of digits, with at most one leading sign, can give "value out of
    // range". A letter after an overflowing number makes it a syntax error instead. Content under
    // three bytes is quoted with C-style escapes, so a line feed and the byte 0xff show as \n and
    // \xff.
    const std::vector<Case> cases = {
        {"plain", "{1234 0}", 1234, ""},
        {"with a line feed", "{1234 0}\n", 1234, ""},
        {"whence is not read", "{1234 7}", 1234, ""},
        {"first byte is not examined", "x1234 0}", 1234, ""},
        {"start of file", "{0 0}", 0, ""},
        {"negative", "{-5 0}", -5, ""},
        {"explicit plus", "{+5 0}", 5, ""},
        {"largest", "{9223372036854775807 0}", INT64_MAX, ""},
        {"smallest", "{-9223372036854775808 0}", INT64_MIN, ""},
        {"no blank: the whole rest is the piece", "{0}", std::nullopt,
         "Waldo file has invalid position \"0}\": invalid syntax\n"},
        {"blank after the brace gives an empty piece", "{ 1234 0}", std::nullopt,
         "Waldo file has invalid position \"\": invalid syntax\n"},
        {"letters", "{abc 0}", std::nullopt,
         "Waldo file has invalid position \"abc\": invalid syntax\n"},
        {"sign alone", "{- 0}", std::nullopt,
         "Waldo file has invalid position \"-\": invalid syntax\n"},
        {"two signs", "{+-5 0}", std::nullopt,
         "Waldo file has invalid position \"+-5\": invalid syntax\n"},
        {"tab is not a separator", "{5\t0}", std::nullopt,
         "Waldo file has invalid position \"5\\t0}\": invalid syntax\n"},
        {"hex prefix", "{0x10 0}", std::nullopt,
         "Waldo file has invalid position \"0x10\": invalid syntax\n"},
        {"2^63 is out of range", "{9223372036854775808 0}", std::nullopt,
         "Waldo file has invalid position \"9223372036854775808\": value out of range\n"},
        {"below the smallest", "{-9223372036854775809 0}", std::nullopt,
         "Waldo file has invalid position \"-9223372036854775809\": value out of range\n"},
        {"far out of range", "{99999999999999999999999 0}", std::nullopt,
         "Waldo file has invalid position \"99999999999999999999999\": value out of range\n"},
        {"overflow then a letter is a syntax error", "{99999999999999999999x 0}", std::nullopt,
         "Waldo file has invalid position \"99999999999999999999x\": invalid syntax\n"},
        {"two bytes", "{}", std::nullopt, "Waldo file is corrupt (too short): \"{}\"\n"},
        {"one byte", "{", std::nullopt, "Waldo file is corrupt (too short): \"{\"\n"},
        {"short bytes are quoted with escapes", "\n\xff", std::nullopt,
         "Waldo file is corrupt (too short): \"\\n\\xff\"\n"},
    };
    // Good cases compare the offset. Failing cases must match the whole message, trailing newline
    // included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseWaldo(c.content);
        if (c.want) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->offset, *c.want);
        } else {
            ASSERT_FALSE(parsed) << parsed->offset;
            EXPECT_EQ(parsed.error().message, c.error);
        }
    }
}

// Each test gets its own temporary directory. Its "waldo" path is absent until a test or ReadWaldo
// creates it.
class ReadWaldoTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::Create("vorlan-tail-waldo-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
        path_ = (*dir_ / "waldo").string();
    }

    void write(const std::string& content) const {
        std::ofstream(path_, std::ios::binary) << content;
    }
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Masking with 07777 drops the file-type bits and keeps permission and special bits for
    // comparison with 0600 or 0644.
    mode_t mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(path_.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    std::optional<test::TempDir> dir_;
    std::string path_;
};

// A missing file is created holding "{0 0}" with mode 0600 and yields offset 0. Even with debug
// on, creation logs nothing.
TEST_F(ReadWaldoTest, MissingFileIsCreatedAtTheStart) {
    base::ScopedLogCapture log;
    const auto offset = ReadWaldo(path_, "/var/log/auth.log", true);
    ASSERT_TRUE(offset) << offset.error().message;
    EXPECT_EQ(*offset, 0);
    EXPECT_EQ(content(), "{0 0}");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_TRUE(log.Messages().empty()); // no debug lines for a created file
}

// An empty file yields offset 0 and is neither rewritten nor given new permissions.
TEST_F(ReadWaldoTest, EmptyFileStartsAtZeroAndStaysEmpty) {
    write("");
    ::chmod(path_.c_str(), 0644);
    base::ScopedLogCapture log;
    const auto offset = ReadWaldo(path_, "/var/log/auth.log", true);
    ASSERT_TRUE(offset) << offset.error().message;
    EXPECT_EQ(*offset, 0);
    EXPECT_EQ(content(), "");
    EXPECT_EQ(mode(), 0644u);
    EXPECT_TRUE(log.Messages().empty());
}

// With debug, reading an existing file logs four lines: the tailed file, the raw data, the split
// piece and the starting position. Without debug the same read is silent, and neither read changes
// the file.
TEST_F(ReadWaldoTest, DebugShowsHowTheContentWasRead) {
    write("{1234 0}");
    {
        base::ScopedLogCapture log;
        const auto offset = ReadWaldo(path_, "/var/log/auth.log", true);
        ASSERT_TRUE(offset) << offset.error().message;
        EXPECT_EQ(*offset, 1234);
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{"| Tail File: /var/log/auth.log", "| Data: {1234 0}",
                                            "| Waldo Split: 1234", "| Pre-Position: 1234"}));
    }
    base::ScopedLogCapture quiet;
    EXPECT_EQ(ReadWaldo(path_, "/var/log/auth.log", false).value_or(-1), 1234);
    EXPECT_TRUE(quiet.Messages().empty());
    EXPECT_EQ(content(), "{1234 0}");
}

// The ParseWaldo error is returned unchanged, and the bad file is not overwritten with a fresh
// start.
TEST_F(ReadWaldoTest, CorruptFileIsAFatalMessageAndLeftAlone) {
    write("{abc 0}");
    const auto offset = ReadWaldo(path_, "t", false);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().message, "Waldo file has invalid position \"abc\": invalid syntax\n");
    EXPECT_EQ(content(), "{abc 0}");
}

// Failure to create the start file is reported as "Can't write to waldo file <path>. (<system
// error>)". Unlike the parse and tick errors, this message has no trailing newline.
TEST_F(ReadWaldoTest, UnwritablePathIsAFatalMessage) {
    // A directory cannot be read as a file, and "{0 0}" cannot replace it.
    fs::create_directory(path_);
    const auto offset = ReadWaldo(path_, "t", false);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().message, "Can't write to waldo file " + path_ + ". (Is a directory)");

    const std::string in_missing_dir = (*dir_ / "no-such-dir" / "waldo").string();
    const auto missing = ReadWaldo(in_missing_dir, "t", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Can't write to waldo file " + in_missing_dir + ". (No such file or directory)");
}

// WriteWaldo replaces all earlier bytes, trailing ones included, and sets mode 0600 even on a file
// that was 0644. Listing the directory afterwards checks that no extra file remains next to it.
TEST_F(ReadWaldoTest, WriteReplacesTheWholeContentWithMode0600) {
    write("{123456789 0}\nsome trailing bytes");
    ::chmod(path_.c_str(), 0644);
    ASSERT_TRUE(WriteWaldo(path_, "{7 0}"));
    EXPECT_EQ(content(), "{7 0}");
    EXPECT_EQ(mode(), 0600u);
    // Nothing but the file itself is left in the directory.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_->Path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"waldo"});
}

} // namespace
} // namespace vorlan::tail
