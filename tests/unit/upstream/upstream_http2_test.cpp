// HTTP/2 through the shared pool: against an nginx that offers h2 over TLS, parallel requests
// share one connection. Skipped where nginx is not installed.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/upstream.hpp"
#include "tests/support/dev_api_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorlan::frame {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using base::Fail;
using base::HttpOutcome;
using base::HttpOutcomeKind;

// The nginx binary the test launches; the test is skipped when it is absent.
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr auto kStartDeadline = std::chrono::seconds(10);

// Owns one file descriptor and closes it on scope exit; a negative value owns nothing. Copying is
// deleted so a descriptor is closed only once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Binds port 0 on loopback so the kernel picks a free port, and reads the choice back with
// getsockname. The socket is closed on return, leaving the port for nginx to bind.
base::Result<int> freeLoopbackPort() {
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    if (sock.Get() < 0) {
        return Fail("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fail("cannot find a free port");
    }
    return ntohs(address.sin_port);
}

// True once something listens on the loopback port; Start polls it to see when nginx is ready.
bool accepts(int port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return sock.Get() >= 0 &&
           ::connect(sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// nginx in the foreground, single process, serving a fixed answer over TLS with h2 and
// logging each request's protocol and connection serial number.
class Nginx {
public:
    // Writes a config under `dir`, forks and execs nginx, and polls every 20 ms until the port
    // accepts, the child exits, or ten seconds pass. The last two return the error log's text as
    // the failure.
    static base::Result<std::unique_ptr<Nginx>> Start(const std::filesystem::path& dir,
                                                      const test::TestCertificates& certs) {
        auto port = freeLoopbackPort();
        if (!port) {
            return Fail(port.error().message);
        }
        // The constructor is private, so the object is built with new rather than make_unique.
        std::unique_ptr<Nginx> nginx(new Nginx(dir, *port));
        const std::string d = dir.string();
        // Every path nginx writes (pid, logs, temp dirs) is placed under `dir`. The log format
        // writes the protocol and connection serial number for each request.
        std::ofstream(dir / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 128; }\n"
            << "http {\n"
            << "  log_format proto '$server_protocol $connection';\n"
            << "  access_log " << d << "/access.log proto;\n"
            << "  client_body_temp_path " << d << "/body;\n"
            << "  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n"
            << "  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << *port << " ssl http2;\n"
            << "    ssl_certificate " << certs.cert.string() << ";\n"
            << "    ssl_certificate_key " << certs.key.string() << ";\n"
            << "    location / { return 200 \"multiplexed\"; }\n"
            << "  }\n}\n";
        const std::string conf = (dir / "nginx.conf").string();
        const std::string errors = (dir / "error.log").string();
        pid_t pid = ::fork();
        if (pid < 0) {
            return Fail("fork failed");
        }
        // In the child: the kernel kills nginx with SIGKILL if the test process dies; exit code
        // 127 reports a failed execl.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(kNginx, "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e", errors.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // From here on the destructor owns the child, so every later failure return still stops
        // nginx.
        nginx->pid_ = pid;
        const auto deadline = Clock::now() + kStartDeadline;
        while (!accepts(nginx->port_)) {
            int status = 0;
            // The child was reaped here, so pid_ is cleared to keep the destructor from signalling
            // or waiting on it.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                nginx->pid_ = -1;
                return Fail("nginx exited: " + readAll(dir / "error.log"));
            }
            if (Clock::now() > deadline) {
                return Fail("nginx did not start: " + readAll(dir / "error.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nginx;
    }

    // Asks nginx to stop with SIGTERM, then waits for it, retrying when a signal interrupts
    // waitpid.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int Port() const { return port_; }

    // The access log: one "<protocol> <connection serial>" line per request.
    std::vector<std::string> AccessLines() const {
        std::istringstream in(readAll(dir_ / "access.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    Nginx(std::filesystem::path dir, int port) : dir_(std::move(dir)), port_(port) {}

    // Reads a whole file as bytes; a missing file yields an empty string.
    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir_;
    int port_;
    pid_t pid_ = -1;
};

TEST(UpstreamHttp2Test, ParallelRequestsShareOneHttp2Connection) {
    if (!std::filesystem::exists(kNginx)) {
        GTEST_SKIP() << "nginx is not installed";
    }
    auto dir = test::TempDir::Create();
    ASSERT_TRUE(dir) << dir.error().message;
    auto certs = test::MakeTestCertificates(dir->Path());
    ASSERT_TRUE(certs) << certs.error().message;
    auto nginx = Nginx::Start(dir->Path(), *certs);
    ASSERT_TRUE(nginx) << nginx.error().message;

    // The client trusts the test CA that signed nginx's certificate.
    base::HttpClientSettings settings;
    settings.ca_file = certs->ca.string();
    UpstreamClient client(settings);
    base::HttpRequest request;
    request.url = "https://localhost:" + std::to_string((*nginx)->Port()) + "/";

    // The first answer tells libcurl that the server multiplexes; the burst after it rides on
    // that connection instead of opening one per request.
    HttpOutcome first = client.Send(request, asio::use_future).get();
    ASSERT_EQ(first.kind, HttpOutcomeKind::kResponse) << first.error;
    EXPECT_EQ(first.response.status_text, "200 OK");

    constexpr int kBurst = 20;
    asio::io_context ctx;
    // The vector is never resized, so each coroutine can write through a reference to its own
    // element.
    std::vector<HttpOutcome> outcomes(kBurst);
    for (auto& outcome : outcomes) {
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { outcome = co_await client.Send(request); },
            [](const std::exception_ptr& error) {
                if (error) {
                    std::rethrow_exception(error);
                }
            });
    }
    ctx.run();

    for (const auto& outcome : outcomes) {
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.body, "multiplexed");
    }
    // The first request and all 20 of the burst used one connection.
    EXPECT_EQ(client.Stats().connections_opened, 1u);
    const auto lines = (*nginx)->AccessLines();
    // 21 lines: the first request plus the burst.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kBurst + 1));
    std::set<std::string> distinct(lines.begin(), lines.end());
    // Identical lines mean the same protocol and the same connection serial for every request.
    ASSERT_EQ(distinct.size(), 1u) << "requests spread over connections or protocols";
    EXPECT_TRUE(distinct.begin()->starts_with("HTTP/2.0 ")) << *distinct.begin();

    // The same on a server-style loop with a lane of its own: its own one connection, over TLS
    // and HTTP/2 as well.
    asio::io_context loop{1};
    // Requests sent from inside `loop` after this call go through the attached loop rather than
    // the shared pool.
    client.AttachLoop(loop);
    std::vector<HttpOutcome> on_loop(kBurst + 1);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // The first request completes before the burst is spawned, the same order the first
            // part of the test used.
            on_loop[0] = co_await client.Send(request);
            for (int i = 1; i <= kBurst; ++i) {
                asio::co_spawn(
                    loop,
                    [&, i]() -> asio::awaitable<void> {
                        // `i` is captured by value, so each coroutine writes its own slot.
                        on_loop[i] = co_await client.Send(request);
                    },
                    asio::detached);
            }
        },
        asio::detached);
    loop.run();
    // Detached only after run() returns, once every request has completed.
    client.DetachLoop(loop);
    for (const auto& outcome : on_loop) {
        ASSERT_EQ(outcome.kind, HttpOutcomeKind::kResponse) << outcome.error;
        EXPECT_EQ(outcome.response.body, "multiplexed");
    }
    // One connection for the shared pool and one for the loop's own lane.
    EXPECT_EQ(client.Stats().connections_opened, 2u);
    // 42 lines: two rounds of the first request plus 20.
    EXPECT_EQ((*nginx)->AccessLines().size(), static_cast<std::size_t>(2 * kBurst + 2));
}

} // namespace
} // namespace vorlan::frame
