// The only file of the frame that sees Beast and Asio's sockets: accepting, TLS, reading
// request heads and bodies within limits, and writing the answers the engine leaves behind.
#include "common/server.hpp"

#include <algorithm>
#include <exception>
#include <list>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>

#include "base/log.hpp"
#include "base/textfmt.hpp"
#include "common/context.hpp"
#include "common/engine.hpp"
#include "common/net_address.hpp"
#include "common/request_head.hpp"
#include "common/response.hpp"
#include "common/target.hpp"

namespace vorlan::frame {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Bytes asked for when waiting for the start of a request.
constexpr std::size_t kFirstReadSize = 4096;
// A body string that grew beyond this is given back after its request, so that an idle
// connection does not keep a large upload's memory.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
// Closing after an error answer: how long and how much unread input is drained, so that the
// peer reads the answer before the connection is reset.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kTlsShutdownTime{2};
// How often each loop looks for connections past their time limit; limits are kept to within
// this much.
constexpr std::chrono::milliseconds kSweepInterval{250};
// Pauses after a failed accept (out of descriptors, say), doubling up to the maximum.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kMaxAcceptPause{1000};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The request head and body of one request, in storage that a connection reuses.
struct RequestStore {
    struct Span {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    std::string text; // method, target, names and values back to back
    Span method;
    Span target;
    int version = 11;
    std::vector<std::pair<Span, Span>> fields;
    std::vector<HeaderField> headers; // views, built once the head is complete
    std::string body;
    bool body_too_large = false;

    void Clear() {
        text.clear();
        fields.clear();
        headers.clear();
        if (body.capacity() > kKeptBodyCapacity) {
            std::string().swap(body);
        }
        body.clear();
        body_too_large = false;
    }

    Span Append(std::string_view piece) {
        const Span span{text.size(), piece.size()};
        text.append(piece);
        return span;
    }

    std::string_view View(Span span) const {
        return std::string_view(text).substr(span.offset, span.size);
    }

    RequestHead Head() {
        headers.clear();
        for (const auto& [name, value] : fields) {
            headers.push_back({View(name), View(value)});
        }
        return RequestHead{View(method), View(target), version, headers};
    }
};

// Beast's parser feeding our store directly, so that a request costs no allocation once a
// connection's buffers have grown. The body limit is applied here rather than by Beast, so that
// an over-long body still leaves a complete head for the handlers.
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader(RequestStore& store, std::size_t body_limit)
        : store_(store), body_limit_(body_limit) {}

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                         int version, error_code&) override {
        store_.method = store_.Append({method.data(), method.size()});
        store_.target = store_.Append({target.data(), target.size()});
        store_.version = version;
        head_done_ = false;
    }

    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        // Trailer fields of a chunked body arrive after the head has been handed out as views
        // into the store; appending them could move that text, so they are not kept.
        if (head_done_) {
            return;
        }
        const auto name_span = store_.Append({name.data(), name.size()});
        const auto value_span = store_.Append({value.data(), value.size()});
        store_.fields.emplace_back(name_span, value_span);
    }

    void on_header_impl(error_code&) override { head_done_ = true; }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (length && *length > body_limit_) {
            store_.body_too_large = true;
            ec = http::error::body_limit;
            return;
        }
        if (length) {
            store_.body.reserve(static_cast<std::size_t>(*length));
        }
    }

    std::size_t on_body_impl(beast::string_view piece, error_code& ec) override {
        return take(piece, ec);
    }

    void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
        if (size > body_limit_ - store_.body.size()) {
            store_.body_too_large = true;
            ec = http::error::body_limit;
        }
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece,
                                   error_code& ec) override {
        return take(piece, ec);
    }

    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view piece, error_code& ec) {
        if (piece.size() > body_limit_ - store_.body.size()) {
            store_.body_too_large = true;
            ec = http::error::body_limit;
            return 0;
        }
        store_.body.append(piece.data(), piece.size());
        return piece.size();
    }

    RequestStore& store_;
    std::size_t body_limit_;
    bool head_done_ = false;
};

bool isParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string bodyTooLarge(std::size_t limit) {
    return base::Sprintf("the request body is larger than %d bytes", limit);
}

bool expectsContinue(const RequestHead& head) {
    return head.version >= 11 &&
           HeaderNameEquals(FirstHeader(head.headers, "Expect"), "100-continue");
}

std::string endpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

int selectHttp11(SSL*, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* in, unsigned int in_length, void*) {
    static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_length, kHttp11, sizeof(kHttp11), in, in_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

base::Result<ssl::context> makeTlsContext(const ListenOptions& options) {
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use);
    error_code ec;
    context.use_certificate_chain_file(options.cert_file, ec);
    if (ec) {
        return base::Fail("cannot load the certificate chain from " + options.cert_file + ": " +
                          ec.message());
    }
    context.use_private_key_file(options.key_file, ssl::context::pem, ec);
    if (ec) {
        return base::Fail("cannot load the private key from " + options.key_file + ": " +
                          ec.message());
    }
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        return base::Fail("the private key in " + options.key_file +
                          " does not match the certificate in " + options.cert_file);
    }
    SSL_CTX_set_alpn_select_cb(context.native_handle(), selectHttp11, nullptr);
    return context;
}

// A connection's current time limit, as its loop's sweeper sees it. Setting one is a store,
// not a timer operation: per-operation timers cost more than the rest of a small request.
struct Watch {
    tcp::socket* socket = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool expired = false;

    void ExpiresAfter(std::chrono::steady_clock::duration limit) {
        deadline = std::chrono::steady_clock::now() + limit;
    }
};

// One event loop per thread. A connection lives on one loop from accept to close, so its
// coroutine, its watch and the sweeper never run at the same time and need no lock.
struct Loop {
    std::list<Watch*> watches; // declared first: destroying `io` ends connections that unlist
    net::io_context io{1};
};

// Keeps a watch registered with its loop for as long as the connection lives.
class WatchRegistration {
public:
    WatchRegistration(Loop& loop, Watch& watch)
        : loop_(loop), position_(loop.watches.insert(loop.watches.end(), &watch)) {}
    ~WatchRegistration() { loop_.watches.erase(position_); }
    WatchRegistration(const WatchRegistration&) = delete;
    WatchRegistration& operator=(const WatchRegistration&) = delete;

private:
    Loop& loop_;
    std::list<Watch*>::iterator position_;
};

} // namespace

struct Server::Impl {
    Impl(const Engine& engine_in, const ServerLimits& limits_in, unsigned loop_count)
        : engine(engine_in), limits(limits_in), loops(std::max(loop_count, 1U)),
          acceptor(loops[0].io) {}

    // In this order so that connections (owned by the loops) go before the TLS context, and
    // the acceptor before its loop.
    const Engine& engine;
    ServerLimits limits;
    std::optional<ssl::context> tls;
    std::vector<Loop> loops;
    tcp::acceptor acceptor;

    base::Result<void> Bind(const std::string& address);
    net::awaitable<void> AcceptLoop();
    net::awaitable<void> Sweep(Loop& loop);
    net::awaitable<void> Session(Loop& loop, tcp::socket socket);
    template <typename Stream>
    net::awaitable<bool> ServeRequests(Stream& stream, Watch& watch,
                                       const std::string& remote_host);
    template <typename Stream>
    net::awaitable<void> WriteErrorAnswer(Stream& stream, Watch& watch, std::string_view answer);
    net::awaitable<void> Linger(tcp::socket& socket, Watch& watch);
};

base::Result<void> Server::Impl::Bind(const std::string& address) {
    const auto split = SplitHostPort(address);
    if (!split) {
        return tl::unexpected(split.error());
    }
    error_code ec;
    tcp::resolver resolver(loops[0].io);
    // All interfaces means both families: an IPv6 socket that also takes IPv4, when the
    // system has IPv6 at all.
    const std::vector<std::string> hosts = split->host.empty()
                                               ? std::vector<std::string>{"::", "0.0.0.0"}
                                               : std::vector<std::string>{split->host};
    std::string last_error;
    for (const std::string& host : hosts) {
        const auto results = resolver.resolve(host, split->port, tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            last_error = "cannot resolve " + address + ": " + ec.message();
            continue;
        }
        const tcp::endpoint endpoint = results.begin()->endpoint();
        tcp::acceptor candidate(loops[0].io);
        candidate.open(endpoint.protocol(), ec);
        if (!ec && endpoint.address().is_v6() && split->host.empty()) {
            candidate.set_option(net::ip::v6_only(false), ec);
        }
        if (!ec) {
            candidate.set_option(net::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            candidate.bind(endpoint, ec);
        }
        if (!ec) {
            candidate.listen(net::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            last_error = "cannot listen on " + address + ": " + ec.message();
            if (ec == net::error::address_family_not_supported) {
                continue;
            }
            return base::Fail(last_error);
        }
        acceptor = std::move(candidate);
        return {};
    }
    return base::Fail(last_error);
}

net::awaitable<void> Server::Impl::AcceptLoop() {
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    for (;;) {
        Loop& loop = loops[next];
        auto [ec, socket] = co_await acceptor.async_accept(loop.io, kTuple);
        if (ec == net::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            pause = std::min(pause == std::chrono::milliseconds{0} ? kFirstAcceptPause : pause * 2,
                             kMaxAcceptPause);
            base::Logf("Accept error: %s; retrying in %s", ec.message(),
                       base::FormatDuration(pause));
            net::steady_timer timer(loops[0].io, pause);
            co_await timer.async_wait(kTuple);
            continue;
        }
        pause = std::chrono::milliseconds{0};
        next = (next + 1) % loops.size();
        net::co_spawn(loop.io, Session(loop, std::move(socket)), [](const std::exception_ptr& e) {
            if (e) {
                std::rethrow_exception(e);
            }
        });
    }
}

net::awaitable<void> Server::Impl::Sweep(Loop& loop) {
    net::steady_timer timer(loop.io);
    for (;;) {
        timer.expires_after(kSweepInterval);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec) {
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        for (Watch* watch : loop.watches) {
            if (!watch->expired && watch->deadline <= now) {
                watch->expired = true;
                error_code ignored;
                watch->socket->close(ignored);
            }
        }
    }
}

net::awaitable<void> Server::Impl::Session(Loop& loop, tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    const std::string remote_host = ec ? std::string() : remote.address().to_string();
    Watch watch;
    const WatchRegistration registration(loop, watch);
    if (!tls) {
        watch.socket = &socket;
        if (co_await ServeRequests(socket, watch, remote_host)) {
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_await Linger(socket, watch);
        }
        co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    watch.socket = &stream.next_layer();
    watch.ExpiresAfter(limits.head_timeout);
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (handshake_error) {
        co_return;
    }
    if (co_await ServeRequests(stream, watch, remote_host)) {
        watch.ExpiresAfter(kTlsShutdownTime);
        co_await stream.async_shutdown(kTuple);
    }
}

net::awaitable<void> Server::Impl::Linger(tcp::socket& socket, Watch& watch) {
    std::array<char, 4096> scratch{};
    std::size_t drained = 0;
    watch.ExpiresAfter(kLingerTime);
    while (drained < kLingerBytes) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(scratch), kTuple);
        if (ec) {
            break;
        }
        drained += n;
    }
}

template <typename Stream>
net::awaitable<void> Server::Impl::WriteErrorAnswer(Stream& stream, Watch& watch,
                                                    std::string_view answer) {
    watch.ExpiresAfter(limits.write_timeout);
    co_await net::async_write(stream, net::buffer(answer.data(), answer.size()), kTuple);
}

// Serves the requests of one connection; gives true when the connection should be closed
// gracefully (the server decided to close after an answer), false when it is gone already.
template <typename Stream>
net::awaitable<bool> Server::Impl::ServeRequests(Stream& stream, Watch& watch,
                                                 const std::string& remote_host) {
    beast::flat_buffer buffer;
    RequestStore store;
    RequestTarget target;
    Context ctx;
    std::string out;
    bool first = true;

    for (;;) {
        if (buffer.size() == 0) {
            watch.ExpiresAfter(first ? limits.head_timeout : limits.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadSize), kTuple);
            if (ec) {
                co_return false;
            }
            buffer.commit(n);
        }
        first = false;

        store.Clear();
        RequestReader reader(store, limits.body_limit);
        reader.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        reader.body_limit(boost::none);
        watch.ExpiresAfter(limits.head_timeout);
        auto [head_error, head_bytes] =
            co_await http::async_read_header(stream, buffer, reader, kTuple);
        if (head_error == http::error::header_limit) {
            co_await WriteErrorAnswer(stream, watch, PlainErrorResponse(431, CurrentHttpDate()));
            co_return true;
        }
        if (head_error) {
            if (isParseError(head_error)) {
                co_await WriteErrorAnswer(stream, watch,
                                          PlainErrorResponse(400, CurrentHttpDate()));
                co_return true;
            }
            co_return false;
        }

        const RequestHead head = store.Head();
        if (!ParseRequestTarget(head.target, head.method == "CONNECT", target)) {
            co_await WriteErrorAnswer(stream, watch, PlainErrorResponse(400, CurrentHttpDate()));
            co_return true;
        }
        ctx.Begin(head, &target, remote_host, &engine.Trusted());

        bool body_failed = false;
        const auto length = reader.content_length();
        if (!reader.is_done() && length && *length > limits.body_limit) {
            // Known to be too long: answer at once rather than wait for bytes never used (a
            // client waiting for "100 Continue" then sends nothing at all).
            body_failed = true;
            ctx.SetBodyError(bodyTooLarge(limits.body_limit));
        } else if (!reader.is_done()) {
            if (expectsContinue(head)) {
                watch.ExpiresAfter(limits.write_timeout);
                auto [ec, n] = co_await net::async_write(
                    stream, net::buffer(kContinue.data(), kContinue.size()), kTuple);
                if (ec) {
                    co_return false;
                }
            }
            watch.ExpiresAfter(limits.body_timeout);
            auto [body_error, body_bytes] =
                co_await http::async_read(stream, buffer, reader, kTuple);
            if (body_error) {
                body_failed = true;
                ctx.SetBodyError(store.body_too_large ? bodyTooLarge(limits.body_limit)
                                 : watch.expired
                                     ? std::string("the request body did not arrive in time")
                                     : "cannot read the request body: " + body_error.message());
            }
        }
        if (!body_failed) {
            ctx.SetBody(store.body);
        }
        // The chain itself has no time limit; the connection must not be cut under it.
        watch.deadline = std::chrono::steady_clock::time_point::max();

        co_await engine.Dispatch(ctx);

        const bool keep_alive = reader.keep_alive() && !body_failed;
        const ConnectionHeader connection = !keep_alive          ? ConnectionHeader::kClose
                                            : head.version == 10 ? ConnectionHeader::kKeepAlive
                                                                 : ConnectionHeader::kNone;
        out.clear();
        AppendResponse(out, ctx.CurrentAnswer(), head.method == "HEAD", connection,
                       CurrentHttpDate());
        watch.ExpiresAfter(limits.write_timeout);
        auto [write_error, written] = co_await net::async_write(stream, net::buffer(out), kTuple);
        ctx.AnswerWritten();
        if (write_error) {
            co_return false;
        }
        if (!keep_alive) {
            co_return true;
        }
    }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Listen(const Engine& engine,
                                                     const ListenOptions& options) {
    auto impl = std::make_unique<Impl>(engine, options.limits, options.threads);
    if (options.tls) {
        auto context = makeTlsContext(options);
        if (!context) {
            return tl::unexpected(context.error());
        }
        impl->tls.emplace(std::move(*context));
    }
    if (auto bound = impl->Bind(options.address); !bound) {
        return tl::unexpected(bound.error());
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::LocalAddress() const {
    error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? std::string() : endpointText(endpoint);
}

void Server::Serve() {
    Impl& impl = *impl_;
    const auto rethrow = [](const std::exception_ptr& e) {
        if (e) {
            std::rethrow_exception(e);
        }
    };
    net::co_spawn(impl.loops[0].io, impl.AcceptLoop(), rethrow);
    for (Loop& loop : impl.loops) {
        net::co_spawn(loop.io, impl.Sweep(loop), rethrow);
    }
    const auto run = [&engine = impl.engine](Loop& loop) {
        engine.AttachLoop(loop.io);
        for (;;) {
            try {
                loop.io.run();
                break;
            } catch (const std::exception& e) {
                base::Logf("Connection failed: %s", e.what());
            }
        }
        engine.DetachLoop(loop.io);
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < impl.loops.size(); ++i) {
        workers.emplace_back(run, std::ref(impl.loops[i]));
    }
    run(impl.loops[0]);
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void Server::Stop() {
    Impl* impl = impl_.get();
    net::post(impl->loops[0].io, [impl] {
        error_code ec;
        impl->acceptor.close(ec);
        for (Loop& loop : impl->loops) {
            loop.io.stop();
        }
    });
}

} // namespace vorlan::frame
