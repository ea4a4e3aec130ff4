// The three events of the follow loop as the Shipper handles them: what is posted, what is
// logged, and when the waldo file is written.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/tail/dev_api_suite.hpp"
#include "vorlan-tail/shipper.hpp"

namespace vorlan::tail {
namespace {

// Holds "sshd", so the filter lets it through and OnLine posts it.
const std::string kSshdLine = "Dec 17 03:04:05 web1 sshd[812]: Accepted publickey for root";

// Each test gets its own temporary directory. Its "waldo" path does not exist until the Shipper
// writes a position there.
class ShipperTest : public DevApiSuite {
protected:
    void SetUp() override {
        DevApiSuite::SetUp();
        auto dir = test::TempDir::Create("vorlan-tail-shipper-");
        ASSERT_TRUE(dir) << dir.error().message;
        dir_.emplace(std::move(*dir));
        waldo_ = (*dir_ / "waldo").string();
    }

    // An empty waldo argument means the fixture's path. The settings give the key sent as the
    // Api_key header, the host placed in each record and the debug switch. Each Shipper shares the
    // fixture's shutdown_ token.
    Shipper makeShipper(bool debug = false, std::string waldo = {}) {
        return Shipper(
            ShipperSettings{waldo.empty() ? waldo_ : waldo, "demo-company:demo-key", "web1", debug},
            setup(postUrl()), shutdown_);
    }

    // Returns nullopt only when the file cannot be opened, which lets tests tell "never written"
    // apart from written content.
    std::optional<std::string> waldoContent() const {
        std::ifstream in(waldo_, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    base::CancelToken shutdown_;
    std::optional<test::TempDir> dir_;
    std::string waldo_;
};

// A passing line is posted as its encoded record. Its position becomes pending, and without debug
// nothing is logged.
TEST_F(ShipperTest, SshdLineIsPostedWithTheHostName) {
    auto shipper = makeShipper();
    base::ScopedLogCapture log;
    ASSERT_TRUE(shipper.OnLine(kSshdLine, 1, "{61 0}"));
    auto posts = api_->Posts();
    ASSERT_TRUE(posts);
    EXPECT_EQ(*posts, nlohmann::json::array({R"({"log":")" + kSshdLine + R"(","host":"web1"})"}));
    EXPECT_EQ(recordedHeader(requests().at(0), "Api_key"), "demo-company:demo-key");
    EXPECT_EQ(shipper.PendingPosition(), "{61 0}");
    EXPECT_TRUE(log.Messages().empty());
}

// Debug logs only lines that pass the filter, in the form "| <position>|<count>| <text>". The
// kernel line before it leaves no trace.
TEST_F(ShipperTest, DebugShowsPositionCountAndText) {
    auto shipper = makeShipper(true);
    base::ScopedLogCapture log;
    ASSERT_TRUE(shipper.OnLine("kernel: no match", 2, "{20 0}"));
    ASSERT_TRUE(shipper.OnLine(kSshdLine, 3, "{18446 0}"));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"| {18446 0}|3| " + kSshdLine});
}

// The pending position follows every line handed to OnLine, whether it was filtered out, posted,
// or given up on.
TEST_F(ShipperTest, EveryLineMovesThePositionPostedOrNot) {
    auto shipper = makeShipper();
    ASSERT_TRUE(shipper.OnLine("kernel: no match", 1, "{17 0}"));
    EXPECT_EQ(shipper.PendingPosition(), "{17 0}");
    EXPECT_TRUE(requests().empty());

    // A line whose every attempt fails is given up, and its position still counts.
    script(R"({"path":")" + std::string(kPostPath) + R"(","status":500})");
    base::ScopedLogCapture log;
    // With every post answered 500, one line makes 11 requests: the first try plus 10 retries. It
    // is then logged and dropped, and OnLine still reports success.
    ASSERT_TRUE(shipper.OnLine(kSshdLine, 2, "{99 0}"));
    EXPECT_EQ(requests().size(), 11u);
    EXPECT_EQ(shipper.PendingPosition(), "{99 0}");
    EXPECT_EQ(log.Messages().back(),
              "Failed to post log after 10 retries, discarding: " + kSshdLine);
}

// OnTick writes only when a position is pending. It creates the file with mode 0600 and then
// clears the pending position to "".
TEST_F(ShipperTest, TickWritesThePendingPositionOnce) {
    auto shipper = makeShipper();
    ASSERT_TRUE(shipper.OnTick());
    EXPECT_EQ(waldoContent(), std::nullopt); // nothing pending, nothing written

    ASSERT_TRUE(shipper.OnLine("kernel: no match", 1, "{17 0}"));
    ASSERT_TRUE(shipper.OnTick());
    EXPECT_EQ(waldoContent(), "{17 0}");
    EXPECT_EQ(shipper.PendingPosition(), "");
    struct stat st {};
    ASSERT_EQ(::stat(waldo_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A tick with no line since the last write leaves the file alone, time stamp included.
    const timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(waldo_.c_str(), past), 0);
    ASSERT_TRUE(shipper.OnTick());
    ASSERT_EQ(::stat(waldo_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// A write error on a tick comes back as an error naming the path and the system error text, ending
// in a newline, for the caller to stop on.
TEST_F(ShipperTest, TickThatCannotWriteIsFatal) {
    const std::string unwritable = (*dir_ / "missing-dir" / "waldo").string();
    auto shipper = makeShipper(false, unwritable);
    ASSERT_TRUE(shipper.OnLine("kernel: no match", 1, "{17 0}"));
    const auto ticked = shipper.OnTick();
    ASSERT_FALSE(ticked);
    EXPECT_EQ(ticked.error().message,
              "Can't update waldo " + unwritable + " (No such file or directory).\n");
}

// The inner block shows that a Shipper that has seen no line neither logs nor writes at shutdown.
// After one line it logs once and writes that position.
TEST_F(ShipperTest, ShutdownWritesOnlyAPendingPosition) {
    {
        auto shipper = makeShipper();
        base::ScopedLogCapture log;
        shipper.OnShutdown();
        EXPECT_TRUE(log.Messages().empty());
        EXPECT_EQ(waldoContent(), std::nullopt);
    }
    auto shipper = makeShipper();
    ASSERT_TRUE(shipper.OnLine("kernel: no match", 1, "{17 0}"));
    base::ScopedLogCapture log;
    shipper.OnShutdown();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Shutting down, flushing waldo position."});
    EXPECT_EQ(waldoContent(), "{17 0}");
}

// A failed write at shutdown adds no message beyond the flushing line.
TEST_F(ShipperTest, ShutdownIgnoresAFailedWrite) {
    auto shipper = makeShipper(false, (*dir_ / "missing-dir" / "waldo").string());
    ASSERT_TRUE(shipper.OnLine("kernel: no match", 1, "{17 0}"));
    base::ScopedLogCapture log;
    shipper.OnShutdown();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Shutting down, flushing waldo position."});
}

} // namespace
} // namespace vorlan::tail
