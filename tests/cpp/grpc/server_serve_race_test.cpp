#include "grpc/bound/bound_listener.hpp"
#include "grpc/lifecycle/lifecycle.hpp"
#include "grpc/server/server.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"
#include "runtime/async/async.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;
using ServeResult = std::expected<void, ListenerError>;

std::unique_ptr<GrpcServer> start_server(asio::any_io_executor executor, std::vector<ServiceRoutes> services = {}) {
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  if (!listener) throw std::runtime_error(listener.error().message);
  auto server = GrpcServer::start(std::move(*listener), std::move(services), std::move(executor));
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

// The shutdown trigger fires from another thread at any moment of the serve, often while a
// connection is being taken, on a loop of several threads. Raced with `||`, the losing wait's
// cancellation state was freed on one thread while another still signalled it: crashes, or a
// lost wake-up that left the server serving for good.
TEST(GrpcServerServe, TriggerAtAnyMomentAlwaysEndsTheServeOnASeveralThreadLoop) {
  async::EventLoop loop({.name = "test-serve", .threads = 4});
  for (int round = 0; round < 400; ++round) {
    auto server = start_server(loop.executor());
    ShutdownSignal signal;
    auto serving = asio::co_spawn(loop.executor(), server->serve(signal.wait_owned()), asio::use_future);
    // Peers that connect and go: the accept loop is busy when the trigger comes.
    asio::io_context client;
    for (int peer = 0; peer < round % 4; ++peer) {
      asio::ip::tcp::socket socket(client);
      std::error_code ignored;
      socket.connect({asio::ip::make_address_v4("127.0.0.1"), server->listener().port()}, ignored);
    }
    for (volatile int spin = 0; spin < (round * 7919) % 5000;) {
      spin = spin + 1;
    }
    signal.trigger("local shutdown");
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(serving.get().has_value()) << "round " << round;
  }
}

// Servers whose graceful shutdowns end at once: a shutdown thread with nothing to drain
// resumes its serve before the initiation that started it has returned. The initiation
// then must not read anything of the awaiting coroutine's frame (a capture read there once
// assigned the thread to freed memory: aborts and heap corruption).
TEST(GrpcServerServe, SeveralServersShuttingDownAtOnceAllEnd) {
  async::EventLoop loop({.name = "test-serve", .threads = 4});
  constexpr int servers_per_round = 8;
  for (int round = 0; round < 300; ++round) {
    ShutdownSignal signal;
    std::vector<std::unique_ptr<GrpcServer>> servers;
    std::vector<std::future<ServeResult>> serving;
    for (int i = 0; i < servers_per_round; ++i) {
      servers.push_back(start_server(loop.executor()));
      serving.push_back(asio::co_spawn(loop.executor(), servers.back()->serve(signal.wait_owned()), asio::use_future));
    }
    signal.trigger("local shutdown");
    for (auto& served : serving) {
      ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(served.get().has_value()) << "round " << round;
    }
  }
}

// Cancelling the serve while it accepts ends it with success once both sides have ended:
// the trigger (here a wait on a timer of the caller's) is cancelled and awaited too, so
// nothing of the caller's is used after the serve returns.
TEST(GrpcServerServe, CancellingTheServeEndsItAfterItsTriggerHasEnded) {
  async::EventLoop loop({.name = "test-serve", .threads = 1});
  auto server = start_server(loop.executor());
  asio::steady_timer never(loop.executor(), asio::steady_timer::time_point::max());
  std::atomic<bool> trigger_ended = false;
  auto trigger = [](asio::steady_timer& timer, std::atomic<bool>& ended) -> asio::awaitable<void> {
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    ended = true;
  };
  asio::cancellation_signal cancel;
  auto serving = asio::co_spawn(loop.executor(), server->serve(trigger(never, trigger_ended)),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  asio::post(loop.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving.get().has_value());
  EXPECT_TRUE(trigger_ended);
  // The listener is closed: nothing accepts connections any more.
  EXPECT_FALSE(server->listener().bound_address().has_value());
}

// A raw HTTP/2 client on a blocking socket, to open a call at a moment gRPC's own client
// cannot be made to hit, or to leave a reply unread, which gRPC's client never does.
class RawHttp2Client {
 public:
  // A `receive_buffer` (bytes; 0 keeps the system's) is set before connecting, since the
  // window the kernel offers the server is settled at the handshake.
  explicit RawHttp2Client(std::uint16_t port, int receive_buffer = 0) : socket_(context_) {
    socket_.open(asio::ip::tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    // A server that never sends what the test waits for fails the read instead of hanging it.
    const timeval limit{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(settings, 0, 0, ""));
  }

  // Reads frames until one of `type` (with `flags`) has come; false if the connection ended.
  bool read_until(std::uint8_t type, std::uint8_t flags = 0) {
    while (const auto next = read_frame()) {
      if (next->type == type && next->flags == flags) return true;
    }
    return false;
  }
  // What came of the reply on `stream`, read until its trailers or the end of the connection.
  struct Reply {
    std::size_t data_bytes = 0;  // message prefixes and bodies
    bool trailers = false;
  };
  Reply read_reply(std::uint32_t stream) {
    Reply reply;
    while (const auto next = read_frame()) {
      if (next->stream != stream) continue;
      if (next->type == data) reply.data_bytes += next->length;
      if (next->type == headers && (next->flags & end_stream) != 0) {
        reply.trailers = true;
        break;
      }
    }
    return reply;
  }
  void acknowledge_settings() { write(frame(settings, 1, 0, "")); }
  // Lets the server send all it has before the client reads anything: the largest window for
  // every stream and for the connection.
  void open_windows() {
    constexpr std::uint32_t largest_window = 0x7fffffff;
    constexpr std::uint32_t initial_connection_window = 65535;
    write(frame(settings, 0, 0, setting(initial_window_size, largest_window)) +
          frame(window_update, 0, 0, big_endian(largest_window - initial_connection_window)));
  }
  // Whether the server still takes it is for the reads that follow to tell.
  void ping() {
    std::error_code ignored;
    asio::write(socket_, asio::buffer(frame(ping_type, 0, 0, std::string(8, '\0'))), ignored);
  }
  // The headers of a call on `stream`, whose body and end are yet to come.
  void open_call(std::uint32_t stream, std::string_view path) {
    std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                        literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                        literal("te", "trailers");
    write(frame(headers, end_headers, stream, block));
  }
  // The one request message of a unary call on `stream`, which ends the client's side.
  void send_last_message(std::uint32_t stream, std::string_view body) {
    std::string message(1, '\0');  // not compressed
    message.append(big_endian(static_cast<std::uint32_t>(body.size()))).append(body);
    write(frame(data, end_stream, stream, message));
  }
  void shut_down() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  static constexpr std::uint8_t data = 0x0;
  static constexpr std::uint8_t headers = 0x1;
  static constexpr std::uint8_t settings = 0x4;
  static constexpr std::uint8_t ping_type = 0x6;
  static constexpr std::uint8_t goaway = 0x7;
  static constexpr std::uint8_t window_update = 0x8;
  static constexpr std::uint8_t end_stream = 0x1;
  static constexpr std::uint8_t end_headers = 0x4;
  static constexpr std::uint16_t initial_window_size = 0x4;

 private:
  struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::size_t length;
  };
  // The next frame, its payload read and dropped; nothing once the connection has ended.
  std::optional<Frame> read_frame() {
    std::array<unsigned char, 9> header{};
    std::error_code error;
    asio::read(socket_, asio::buffer(header), error);
    if (error) return std::nullopt;
    const std::uint32_t stream =
        (static_cast<std::uint32_t>(header[5] & 0x7f) << 24) | (header[6] << 16) | (header[7] << 8) | header[8];
    const Frame next{header[3], header[4], stream,
                     static_cast<std::size_t>((header[0] << 16) | (header[1] << 8) | header[2])};
    std::string payload(next.length, '\0');
    asio::read(socket_, asio::buffer(payload), error);
    if (error) return std::nullopt;
    return next;
  }
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                    static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return out.append(payload);
  }
  static std::string big_endian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
  }
  static std::string setting(std::uint16_t id, std::uint32_t value) {
    return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + big_endian(value);
  }
  // A literal header field without indexing, with a literal name (lengths below 127).
  static std::string literal(std::string_view name, std::string_view value) {
    std::string out(1, '\0');
    out += static_cast<char>(name.size());
    out.append(name);
    out += static_cast<char>(value.size());
    return out.append(value);
  }
  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  asio::io_context context_;
  asio::ip::tcp::socket socket_;
};

// A client that opens a call once the server's graceful shutdown has begun (after the first
// GOAWAY, which still admits new streams) and then answers nothing, not even the server's
// ping: gRPC waits for that answer before it lets the connection go. Once no call of the
// services is left, the server stops waiting for such a client after a short grace (gRPC alone
// waits 20 s here, and for ever for a call a client keeps open that never reached a service).
TEST(GrpcServerServe, AClientThatNoLongerAnswersDoesNotHoldAStoppingServer) {
  async::EventLoop loop({.name = "test-serve", .threads = 2});
  auto server = start_server(loop.executor());
  ShutdownSignal signal;
  auto serving = asio::co_spawn(loop.executor(), server->serve(signal.wait_owned()), asio::use_future);
  RawHttp2Client client(server->listener().port());
  ASSERT_TRUE(client.read_until(RawHttp2Client::settings));
  client.acknowledge_settings();

  signal.trigger("local shutdown");
  ASSERT_TRUE(client.read_until(RawHttp2Client::goaway));
  client.open_call(1, "/tovrel.env.v1.EnvService/Join");
  const bool stopped = serving.wait_for(10s) == std::future_status::ready;
  client.shut_down();  // what ends the wait otherwise
  ASSERT_TRUE(stopped) << "the stopping server waited for a client that no longer answers";
  EXPECT_TRUE(serving.get().has_value());
}

// A unary call has ended for its service once its whole reply is in the connection's send
// buffer, read or not. Its client, not reading, cannot answer the ping that lets gRPC close the
// connection, so the stop is not held by it: after the grace the connection is cut, and the
// client, once it writes again (a ping here; a reading client returns window), finds it reset
// and its call failed. The server's send buffer is fixed large enough for the whole reply
// whatever the system's autotuning (else the call would not end until read), and the client's
// receive buffer is far too small for it.
TEST(GrpcServerServe, AStoppingServerCutsTheUnreadReplyOfAnEndedCall) {
  constexpr std::size_t reply_size = 128 * 1024;
  // Doubled by the kernel after a cap at net.core.wmem_max (208 KiB unless lowered).
  constexpr int server_send_buffer = 1024 * 1024;
  constexpr int client_receive_buffer = 4096;
  std::atomic<bool> answered = false;
  ServiceRoutes bulk;
  bulk.name = "tovrel.test.Bulk";
  bulk.limits = MessageLimits::service();
  bulk.methods.push_back(MethodRoute{
      bulk.method_path("Fetch"),
      UnaryHandler([&answered](CallMetadata, wire::SharedBytes) -> asio::awaitable<UnaryOutcome> {
        auto body = wire::SharedBytes::copy_of(std::string(reply_size, 'r'));
        answered = true;
        co_return UnaryReply{{}, to_byte_buffer(std::move(body))};
      })});
  async::EventLoop loop({.name = "test-serve", .threads = 2});
  auto server = start_server(loop.executor(), {bulk});
  // Accepted connections take the listener's buffer size.
  ASSERT_EQ(::setsockopt(server->listener().native_handle(), SOL_SOCKET, SO_SNDBUF, &server_send_buffer,
                         sizeof server_send_buffer),
            0);
  ShutdownSignal signal;
  auto serving = asio::co_spawn(loop.executor(), server->serve(signal.wait_owned()), asio::use_future);
  RawHttp2Client client(server->listener().port(), client_receive_buffer);
  ASSERT_TRUE(client.read_until(RawHttp2Client::settings));
  client.acknowledge_settings();
  client.open_windows();
  client.open_call(1, bulk.method_path("Fetch"));
  client.send_last_message(1, "fetch");
  ASSERT_TRUE(testing::eventually([&answered] { return answered.load(); }));

  signal.trigger("local shutdown");
  // Short of the 20 s gRPC itself gives a client to answer its ping: an end by then is the grace's.
  const bool stopped = serving.wait_for(15s) == std::future_status::ready;
  client.ping();
  const auto reply = client.read_reply(1);
  client.shut_down();
  ASSERT_TRUE(stopped) << "the stopping server waited for a client that does not read its reply";
  EXPECT_TRUE(serving.get().has_value());
  EXPECT_LT(reply.data_bytes, reply_size);
  EXPECT_FALSE(reply.trailers);
}

}  // namespace
}  // namespace tovrel::grpc_layer
