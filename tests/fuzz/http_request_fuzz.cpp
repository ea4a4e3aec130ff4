// The service frame's request reading, end to end: the input goes as raw bytes over a loopback
// connection into the real server (Beast's parser under the frame's header and body limits,
// the target parse, the proxy's middleware chain and its eight routes, ending in an echo of the
// body rather than the relay), after which the connection is half-closed. Whatever the bytes, no
// handler may fail, the request seen by the handlers must be consistent, and the server must answer
// with HTTP and close in time.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "common/auth.hpp"
#include "common/context.hpp"
#include "common/engine.hpp"
#include "common/forwarded.hpp"
#include "common/middleware.hpp"
#include "common/net_address.hpp"
#include "common/server.hpp"
#include "common/target.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-proxy/process_request.hpp"

namespace {

using vorlan::frame::Context;
using vorlan::fuzz::Check;

// Longer than any answer to a request that was half-closed can take.
constexpr int kAnswerTimeoutSeconds = 10;

// Sees every request that gets past Authenticate_API and checks what the handlers are given.
boost::asio::awaitable<void> inspect(Context& ctx) {
    const std::string& client = ctx.ClientAddress();
    Check(client.empty() || vorlan::frame::ParseIp(client).has_value(),
          "the client address is empty or an address", client);
    vorlan::frame::RequestTarget target;
    Check(vorlan::frame::ParseRequestTarget(ctx.Target(), ctx.Method() == "CONNECT", target)
                  .has_value() &&
              target.path == ctx.Path() && target.raw_query == ctx.RawQuery(),
          "the handlers see the target as it parses", ctx.Target());
    Check(!ctx.Get(vorlan::frame::kApiKeyValue).empty() ||
              ctx.Header(vorlan::frame::kApiKeyHeader).find(':') != std::string_view::npos,
          "only requests with a credential get past the check");
    co_await ctx.Next();
}

boost::asio::awaitable<void> echo(Context& ctx) {
    const auto body = ctx.Body();
    if (!body) {
        ctx.AnswerError(400, body.error().message);
        co_return;
    }
    ctx.AnswerBytes(200, "application/octet-stream", std::string(*body));
}

// The server and its engine, started on first use and left running until the process ends.
class LoopbackServer {
public:
    LoopbackServer() {
        vorlan::base::SetLogSink([](std::string_view) {});
        std::vector<std::string> trusted_entries = {"127.0.0.1/32"};
        auto trusted = vorlan::frame::TrustedProxies::Parse(trusted_entries);
        Check(trusted.has_value(), "the trust list parses");
        engine_ = std::make_unique<vorlan::frame::Engine>(
            vorlan::frame::EngineOptions{false, std::move(*trusted), [](std::string_view) {}});
        engine_->Use(vorlan::frame::Recovery(
            vorlan::frame::RecoveryOptions{false, [](std::string_view report) {
                                               vorlan::fuzz::Fail("no handler fails", report);
                                           }}));
        engine_->Use(vorlan::frame::HTTP_Logger(vorlan::frame::RequestLogForm::kAfterChain));
        engine_->Use(
            vorlan::frame::Authenticate_API(vorlan::frame::CredentialRule::kAnyColons, 401));
        engine_->Use(inspect);
        for (const auto& route : vorlan::proxy::kRoutes) {
            Check(engine_->Handle(route.method, route.pattern, echo, "echo").has_value(),
                  "the routes add");
        }
        vorlan::frame::ListenOptions options;
        options.address = "127.0.0.1:0";
        options.threads = 1;
        auto server = vorlan::frame::Server::Listen(*engine_, options);
        Check(server.has_value(), "the server listens", server ? "" : server.error().message);
        server_ = std::move(*server);
        const std::string local = server_->LocalAddress();
        port_ = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
        std::thread([server = server_.get()] { server->Serve(); }).detach();
    }

    std::uint16_t Port() const { return port_; }

private:
    std::unique_ptr<vorlan::frame::Engine> engine_;
    std::unique_ptr<vorlan::frame::Server> server_;
    std::uint16_t port_ = 0;
};

class Connection {
public:
    explicit Connection(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        Check(fd_ >= 0, "a client socket opens");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0,
              "the server accepts");
        const timeval timeout{kAnswerTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    // Closed with a reset, so that a run of millions of connections leaves no TIME_WAIT behind.
    ~Connection() {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends what the server will take; it may close early after an error answer.
    void SendAndHalfClose(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            Check(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK), "the server reads in time");
            if (n < 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd_, SHUT_WR);
    }

    // Everything until the server closes (or resets) the connection.
    std::string ReadAll() {
        std::string answer;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            Check(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK),
                  "the server closes a half-closed connection in time");
            if (n <= 0) {
                return answer;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed: the serving thread runs until the process ends.
    static const LoopbackServer& server = *new LoopbackServer;
    Connection connection(server.Port());
    connection.SendAndHalfClose(vorlan::fuzz::AsText(data, size));
    const std::string answer = connection.ReadAll();
    Check(answer.empty() || answer.starts_with("HTTP/1.1 "), "the server answers in HTTP",
          answer.substr(0, 64));
    return 0;
}
