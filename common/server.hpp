// The HTTP/1.1 server under the engine: plain TCP or TLS, one coroutine per connection, keep-
// alive, and the limits that protect it from slow or oversized requests. Beast and Asio stay
// inside server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace vorlan::frame {

class Engine;

// Time limits are kept to within a quarter of a second.
struct ServerLimits {
    // Request line and header lines together; beyond it: 431, then the connection closes.
    std::size_t header_limit = 16 * 1024;
    // Request body; beyond it the handler sees a failed body read and the connection closes
    // after the answer.
    std::size_t body_limit = 1024 * 1024;
    // From a request's first byte (from the accept for a new connection, TLS handshake
    // included) to the end of its head; slower clients are dropped without an answer.
    std::chrono::seconds head_timeout{10};
    // A kept-alive connection may wait this long for its next request.
    std::chrono::seconds idle_timeout{60};
    // Reading a request body once its head is in.
    std::chrono::seconds body_timeout{30};
    // Writing one answer.
    std::chrono::seconds write_timeout{30};
};

struct ListenOptions {
    std::string address; // "host:port", "[v6]:port" or ":port" (all interfaces)
    bool tls = false;
    std::string cert_file; // PEM: the certificate, then any intermediates
    std::string key_file;  // PEM: its private key
    ServerLimits limits;
    // Event loops, one thread each; a connection stays on the loop that accepted it.
    unsigned threads = 1;
};

class Server {
public:
    // Loads the certificate and key (with TLS), binds and listens. Fails with a text that
    // says what failed and why (for diagnostics; callers print their own fatal line).
    static base::Result<std::unique_ptr<Server>> Listen(const Engine& engine,
                                                        const ListenOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound address as "ip:port" ("[ip]:port" for IPv6).
    std::string LocalAddress() const;

    // Serves on the configured number of threads, the calling one among them, until Stop().
    // The engine must outlive the call. An exception that escapes a connection (no recovery
    // middleware) ends that connection and is logged; the others go on.
    void Serve();

    // Stops accepting and ends Serve soon after, cutting open connections. Thread-safe.
    void Stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vorlan::frame
