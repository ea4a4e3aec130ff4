// Post_Log and the retries around it, against the development API: the request on the wire,
// the status text that decides delivery, and the waits, recorded instead of slept.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "tests/unit/tail/dev_api_suite.hpp"
#include "vorlan-tail/post.hpp"

namespace vorlan::tail {
namespace {

// A loopback port on which nothing listens.
int closedPort() {
    // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads the
    // choice back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd); // bound but never listening, and now closed: connecting is refused
    // The port is stored in network byte order, so ntohs converts it for use in a URL.
    return ntohs(address.sin_port);
}

using Clock = std::chrono::steady_clock;
const std::string kCredential = "demo-company:demo-key";
const std::string kBody = R"({"log":"sshd[1]: x","host":"web1"})";

// Expected log lines for retries 1 to `count`. For example, count 2 gives "… Retry 1/10....." and
// "… Retry 2/10.....".
std::vector<std::string> retryMessages(const std::string& status, int count) {
    std::vector<std::string> messages;
    for (int i = 1; i <= count; ++i) {
        messages.push_back("Got '" + status + "' instead of '200 OK'. Retry " + std::to_string(i) +
                           "/10.....");
    }
    return messages;
}

// Only the first character and characters after '-' are upper-cased, and the rest are lowered. '_'
// is not a separator, so "API_KEY" becomes "Api_key". The empty name stays empty.
TEST(CanonicalHeaderName, FirstLetterAndLettersAfterHyphensUp) {
    EXPECT_EQ(CanonicalHeaderName("API_KEY"), "Api_key");
    EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
    EXPECT_EQ(CanonicalHeaderName("x-FORWARDED-for"), "X-Forwarded-For");
    EXPECT_EQ(CanonicalHeaderName(""), "");
}

using PostLogTest = DevApiSuite;

// Two posts share one setup, and with it one client. The dev API records a connection id per
// request, and matching ids show the connection was reused. recordedHeader matches names exactly,
// so the credential must arrive as "Api_key" and never as "API_KEY".
TEST_F(PostLogTest, SendsTheRecordWithTheCredentialOverOneConnection) {
    base::CancelToken shutdown;
    const auto setup_ = setup(postUrl());
    for (int i = 0; i < 2; ++i) {
        const auto status = Post_Log(setup_, shutdown, kCredential, kBody);
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(*status, "200 OK");
    }
    const auto recorded = requests();
    ASSERT_EQ(recorded.size(), 2u);
    for (const auto& request : recorded) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["target"], kPostPath);
        EXPECT_EQ(request["body"], kBody);
        EXPECT_EQ(recordedHeader(request, "Api_key"), kCredential);
        EXPECT_EQ(recordedHeader(request, "API_KEY"), std::nullopt);
        EXPECT_EQ(recordedHeader(request, "Content-Type"), "application/json");
        EXPECT_EQ(recordedHeader(request, "Content-Length"), std::to_string(kBody.size()));
    }
    EXPECT_EQ(recorded[0]["conn"], recorded[1]["conn"]); // kept alive
    auto posts = api_->Posts();
    ASSERT_TRUE(posts);
    EXPECT_EQ(*posts, nlohmann::json::array({kBody, kBody}));
    // No sleep is recorded when a response arrives.
    EXPECT_TRUE(sleeps().empty());
}

// The returned text is the code and reason as received, so "Ok" and "Fine" pass through unchanged.
// A null reason leaves just the code. Redirects are followed, and only the final status counts. A
// body shorter than its Content-Length still returns the status. No status text is logged.
TEST_F(PostLogTest, ReturnsTheStatusTextAsReceived) {
    struct Case {
        std::string name;
        std::string rule; // JSON fields after the path
        std::string want;
    };
    const std::vector<Case> cases = {
        {"default answer", "", "200 OK"},
        {"another success code", R"("status":201)", "201 Created"},
        {"other reason words", R"("status":200,"reason":"Fine")", "200 Fine"},
        {"other reason case", R"("status":200,"reason":"Ok")", "200 Ok"},
        {"no reason", R"("status":200,"reason":null)", "200"},
        {"server error", R"("status":502)", "502 Bad Gateway"},
        {"redirect: the last answer counts", R"("status":201,"redirects":2,"redirect_status":307)",
         "201 Created"},
        {"body cut off: status still counts",
         R"("status":200,"body":"abc","headers":[["Content-Length","10"]])", "200 OK"},
    };
    base::CancelToken shutdown;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One test runs every case, so the API's rules and recordings are cleared each time.
        ASSERT_TRUE(api_->Reset());
        if (!c.rule.empty()) {
            // This builds a rule such as {"path":"/client-logging/api/v1/post","status":201}.
            script(R"({"path":")" + std::string(kPostPath) + R"(",)" + c.rule + "}");
        }
        base::ScopedLogCapture log;
        const auto status = Post_Log(setup(postUrl()), shutdown, kCredential, kBody);
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(*status, c.want);
        EXPECT_TRUE(log.Messages().empty());
    }
    EXPECT_TRUE(sleeps().empty());
}

// A refused connection is not an error result. Post_Log returns "Connection Error", after one log
// line and one 2-second pause through the recorder.
TEST_F(PostLogTest, NoResponseLogsPausesAndReturnsConnectionError) {
    base::CancelToken shutdown;
    base::ScopedLogCapture log;
    const auto status = Post_Log(setup("http://127.0.0.1:" + std::to_string(closedPort()) + "/p"),
                                 shutdown, kCredential, kBody);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, "Connection Error");
    EXPECT_EQ(sleeps(), std::vector<long>{2});
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("| Failed to make HTTP request (")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with("). Waiting to retry....")) << messages[0];
}

// With the token already cancelled, no request reaches the API and the call returns within a
// second. The log line and the 2-second pause still happen.
TEST_F(PostLogTest, CancelledShutdownFailsAtOnceWithoutConnecting) {
    base::CancelToken shutdown;
    shutdown.Cancel();
    base::ScopedLogCapture log;
    const auto started = Clock::now();
    const auto status = Post_Log(setup(postUrl()), shutdown, kCredential, kBody);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "Connection Error");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(sleeps(), std::vector<long>{2}); // the pause still runs
    EXPECT_EQ(log.Messages().size(), 1u);
    EXPECT_TRUE(requests().empty());
}

// Another thread cancels 300 ms after the API has recorded the request. In one case the server is
// still holding back headers; in the other it is trickling the body. Either way the call must give
// up within 3 seconds and report "Connection Error".
TEST_F(PostLogTest, ShutdownAbandonsAPostInFlight) {
    struct Case {
        std::string name;
        std::string rule;
    };
    const std::vector<Case> cases = {
        {"waiting for the answer", R"("delay_headers":20)"},
        // The status line has come; an abandoned post is still no response.
        {"reading the body", R"("body":"0123456789","trickle":2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api_->Reset());
        script(R"({"path":")" + std::string(kPostPath) + R"(",)" + c.rule + "}");
        // Cleared without the lock because neither the canceller nor Post_Log is running yet.
        sleeps_.clear();
        base::CancelToken shutdown;
        std::thread canceller([&] {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            // Polls the API until the post has arrived. The 5-second deadline lets the thread
            // finish even if it never does.
            while (requests().empty() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            shutdown.Cancel();
        });
        base::ScopedLogCapture log;
        const auto started = Clock::now();
        const auto status = Post_Log(setup(postUrl()), shutdown, kCredential, kBody);
        const auto took = Clock::now() - started;
        // Joined before any ASSERT can return, since leaving the scope with a joinable thread
        // would call std::terminate. The thread also holds `shutdown` by reference.
        canceller.join();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, "Connection Error");
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(sleeps(), std::vector<long>{2});
        ASSERT_EQ(log.Messages().size(), 1u);
        EXPECT_TRUE(log.Messages()[0].starts_with("| Failed to make HTTP request ("));
    }
}

// A URL with a space in the host cannot be parsed. Post_Log returns an error result with no log
// line and no pause, and PostWithRetries passes the same error through without retrying.
TEST_F(PostLogTest, UnbuildableRequestIsFatal) {
    base::CancelToken shutdown;
    base::ScopedLogCapture log;
    const auto status = Post_Log(setup("https://exa mple/"), shutdown, kCredential, kBody);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with("Can't build HttpRequest (cannot parse URL: "))
        << status.error().message;
    EXPECT_TRUE(status.error().message.ends_with(")\n"));
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(sleeps().empty());

    const auto retried =
        PostWithRetries(setup("https://exa mple/"), shutdown, kCredential, kBody, "sshd line");
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().message, status.error().message);
}

using PostWithRetriesTest = DevApiSuite;

// Anything but exactly "200 OK" counts as failure, so 201 every time gives 1 + 10 = 11 requests.
// The waits double from 2 and are capped at 60: 2, 4, 8, 16, 32, then 60 five times. The line is
// then discarded with a log message, and the call still succeeds.
TEST_F(PostWithRetriesTest, EveryOtherStatusGetsTenRetriesThenTheLineIsDropped) {
    script(R"({"path":")" + std::string(kPostPath) + R"(","status":201})");
    base::CancelToken shutdown;
    base::ScopedLogCapture log;
    ASSERT_TRUE(PostWithRetries(setup(postUrl()), shutdown, kCredential, kBody, "the line"));
    EXPECT_EQ(requests().size(), 11u);
    EXPECT_EQ(sleeps(), (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
    auto want = retryMessages("201 Created", 10);
    want.push_back("Failed to post log after 10 retries, discarding: the line");
    EXPECT_EQ(log.Messages(), want);
}

// The rule covers only the first 10 requests. Its reason "OK " has a trailing space, so "200 OK "
// fails 10 times. The 11th request gets the default "200 OK", so nothing is discarded.
TEST_F(PostWithRetriesTest, SuccessAtTheLastAttemptDropsNothing) {
    script(R"({"path":")" + std::string(kPostPath) +
           R"(","status":200,"reason":"OK ","times":10})");
    base::CancelToken shutdown;
    base::ScopedLogCapture log;
    ASSERT_TRUE(PostWithRetries(setup(postUrl()), shutdown, kCredential, kBody, "the line"));
    EXPECT_EQ(requests().size(), 11u);
    EXPECT_EQ(sleeps().size(), 10u);
    EXPECT_EQ(log.Messages(), retryMessages("200 OK ", 10));
}

TEST_F(PostWithRetriesTest, FirstSuccessNeedsNoRetry) {
    base::CancelToken shutdown;
    base::ScopedLogCapture log;
    ASSERT_TRUE(PostWithRetries(setup(postUrl()), shutdown, kCredential, kBody, "the line"));
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_TRUE(log.Messages().empty());
}

// All 11 attempts fail at once. Each adds its own 2-second pause and log line, and a retry wait
// follows every attempt but the last, giving 11 + 10 = 21 sleeps. The 22 messages alternate: even
// indices 0–20 are transport failures, odd index i is retry i / 2 + 1 (1 → 1, 19 → 10), and 21 is
// the discard.
TEST_F(PostWithRetriesTest, TransportFailuresAddTheirOwnPauseBeforeEachWait) {
    // A shutdown makes every attempt fail at once, yet every pause and wait still runs.
    base::CancelToken shutdown;
    shutdown.Cancel();
    base::ScopedLogCapture log;
    ASSERT_TRUE(PostWithRetries(setup(postUrl()), shutdown, kCredential, kBody, "the line"));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(sleeps(), (std::vector<long>{2,  2, 2,  4, 2,  8, 2,  16, 2,  32, 2,
                                           60, 2, 60, 2, 60, 2, 60, 2,  60, 2}));
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 22u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 21) {
            EXPECT_EQ(messages[i], "Failed to post log after 10 retries, discarding: the line");
        } else if (i % 2 == 0) {
            EXPECT_TRUE(messages[i].starts_with("| Failed to make HTTP request (")) << messages[i];
        } else {
            EXPECT_EQ(messages[i], "Got 'Connection Error' instead of '200 OK'. Retry " +
                                       std::to_string(i / 2 + 1) + "/10.....");
        }
    }
}

} // namespace
} // namespace vorlan::tail
