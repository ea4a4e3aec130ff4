// The server's own life: it serves on an ephemeral port and stops cleanly with connections
// still open (the integration tests drive everything else through the real programs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/engine.hpp"
#include "common/server.hpp"

namespace vorlan::frame {
namespace {

// A blocking client socket, closed when it goes.
class Client {
public:
    // connect's result is stored rather than asserted, so the test can check Connected() with
    // gtest.
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }

    // Sends `request` and reads until `want_end` closes the answer.
    std::string Exchange(const std::string& request, const std::string& want_end) {
        // If sending fails, an empty answer comes back, and the caller's prefix check then fails.
        if (::send(fd_, request.data(), request.size(), 0) < 0) {
            return {};
        }
        std::string answer;
        char buffer[4096];
        // The size check comes first, so compare never starts before the beginning of a short
        // answer. The loop also ends when the server closes the connection or recv fails.
        while (answer.size() < want_end.size() ||
               answer.compare(answer.size() - want_end.size(), want_end.size(), want_end) != 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(Server, ServesUntilStoppedWithConnectionsOpen) {
    Engine engine({});
    ListenOptions options;
    // Port 0 lets the system pick a free port. LocalAddress reports the real one, which is parsed
    // from after the colon.
    options.address = "127.0.0.1:0";
    options.threads = 2;
    auto server = Server::Listen(engine, options);
    ASSERT_TRUE(server) << server.error().message;
    const std::string local = (*server)->LocalAddress();
    ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0U) << local;
    const auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.find(':') + 1)));

    // Serve blocks until Stop, so it runs on its own thread while this thread plays the clients.
    std::thread serving([&] { (*server)->Serve(); });
    {
        Client first(port);
        Client second(port);
        ASSERT_TRUE(first.Connected());
        ASSERT_TRUE(second.Connected());
        const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
        // The first client is used twice, once after the second, so one connection is shown to
        // serve a further request after another connection was served.
        for (Client* client : {&first, &second, &first}) {
            // An unrouted request gets the plain 404 answer, whose body ends with this text, so
            // reading stops there without waiting for a close.
            const std::string answer = client->Exchange(request, "404 page not found");
            EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0U) << answer;
        }
        (*server)->Stop();
        serving.join();
    }
    // The server is destroyed only after the serving thread has ended.
    server->reset();
}

TEST(Server, ListenFailures) {
    Engine engine({});
    // The refused addresses are: no port, an unclosed IPv6 bracket, an octet above 255, and a port
    // above 65535.
    for (const std::string address : {"127.0.0.1", "[::1", "256.0.0.1:80", "127.0.0.1:99999"}) {
        SCOPED_TRACE(address);
        ListenOptions options;
        options.address = address;
        EXPECT_FALSE(Server::Listen(engine, options));
    }
    ListenOptions tls;
    tls.address = "127.0.0.1:0";
    tls.tls = true;
    tls.cert_file = "/nonexistent/cert.pem";
    tls.key_file = "/nonexistent/key.pem";
    const auto failed = Server::Listen(engine, tls);
    ASSERT_FALSE(failed);
    // A certificate that cannot be loaded fails Listen, and the message names the certificate
    // path.
    EXPECT_NE(failed.error().message.find("/nonexistent/cert.pem"), std::string::npos);
}

} // namespace
} // namespace vorlan::frame
