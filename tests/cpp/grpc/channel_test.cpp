// Client channels: target translation, eager connects that fail fast, one connection per
// client, and Unix and abstract sockets end to end.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "grpc/client/client.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "routing_fixture.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::LoopThread;
using testing::ServedRoutes;

TEST(ChannelTargetTest, HttpUrisBecomeDnsTargets) {
  struct Case {
    const char* uri;
    const char* target;
  };
  for (const auto& [uri, target] : {Case{"http://localhost:50051", "dns:///localhost:50051"},
                                    Case{"http://127.0.0.1:1", "dns:///127.0.0.1:1"},
                                    Case{"http://[::1]:50051", "dns:///[::1]:50051"},
                                    Case{"http://host:0/", "dns:///host:0"}}) {
    auto translated = tcp_channel_target(uri);
    ASSERT_TRUE(translated) << uri << ": " << translated.error();
    EXPECT_EQ(translated->grpc_target, target);
    EXPECT_FALSE(translated->authority);
  }
}

// Each refusal names the URI and one problem: the wrong scheme, an unbracketed IPv6 host, a
// missing port or host, a port above 65535, a path, or an unclosed bracket.
TEST(ChannelTargetTest, MalformedUrisAreRefused) {
  struct Case {
    const char* uri;
    const char* message;
  };
  for (const auto& [uri, message] :
       {Case{"https://host:1", "invalid URI 'https://host:1': only http:// is dialled over TCP"},
        Case{"http://::1:50051", "invalid URI 'http://::1:50051': an IPv6 host needs brackets"},
        Case{"http://host", "invalid URI 'http://host': missing port"},
        Case{"http://:1", "invalid URI 'http://:1': missing host"},
        Case{"http://host:65536", "invalid URI 'http://host:65536': invalid port '65536'"},
        Case{"http://host:50051/path", "invalid URI 'http://host:50051/path': only host and port may follow the scheme"},
        Case{"http://[::1:5", "invalid URI 'http://[::1:5': invalid IPv6 host"}}) {
    auto translated = tcp_channel_target(uri);
    ASSERT_FALSE(translated) << uri;
    EXPECT_EQ(translated.error(), message);
  }
}

// A leading @ selects an abstract socket and is dropped from the name. Unix targets get the fixed
// authority "[::]:50051".
TEST(ChannelTargetTest, UnixPathsAndAbstractNames) {
  EXPECT_EQ(unix_channel_target("/tmp/env.sock").grpc_target, "unix:/tmp/env.sock");
  EXPECT_EQ(unix_channel_target("@tovrel-env").grpc_target, "unix-abstract:tovrel-env");
  EXPECT_EQ(unix_channel_target("/tmp/env.sock").authority, "[::]:50051");
}

// Once the block closes the listener, the port has nothing listening, so the connect is refused
// and must fail well within 5 s. A missing Unix socket path fails as well.
TEST(ChannelConnectTest, NothingListeningFailsFastInsteadOfWaitingOutTheTimeout) {
  // Take a free port and release it, so nothing listens there.
  std::uint16_t port;
  {
    auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto channel = make_channel(*tcp_channel_target("http://127.0.0.1:" + std::to_string(port)));
  const auto started = std::chrono::steady_clock::now();
  auto connected = connect_channel_blocking(channel);
  EXPECT_FALSE(connected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  auto missing = make_channel(unix_channel_target("/nonexistent/tovrel.sock"));
  EXPECT_FALSE(connect_channel_blocking(missing));
}

// Nothing speaks HTTP/2 on the port, so only the timeout ends the wait, and its message names the
// 300 ms.
TEST(ChannelConnectTest, ASilentPeerTimesOut) {
  // A listener that accepts at the TCP level but never speaks HTTP/2.
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto channel = make_channel(*tcp_channel_target("http://127.0.0.1:" + std::to_string(listener->port())));
  auto connected = connect_channel_blocking(channel, std::chrono::milliseconds(300));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "connection timed out after 300 ms");
}

// Four connects to the silent peer are left running on a detached loop. A connect to a healthy
// server must still finish within 5 s, and a fresh connect to the silent port must still fail
// after 200 ms.
TEST(ChannelConnectTest, ConnectsGivenUpOnDelayNoLaterConnect) {
  // Peers that accept but never speak HTTP/2: each connect waits out its 10 s. Their callers
  // have moved on; the loop they would resume on stays for the process, as a client's does.
  auto silent = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(silent);
  // The loop is allocated once and never destroyed, so the detached connects always have a loop to
  // resume on after the test ends.
  static auto* abandoned = new LoopThread();
  for (int i = 0; i < 4; ++i) {
    auto channel = make_channel(*tcp_channel_target("http://127.0.0.1:" + std::to_string(silent->port())));
    asio::co_spawn(abandoned->executor(), connect_channel(std::move(channel)), asio::detached);
  }
  // This gives the detached connects time to start dialling before the healthy connect is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ServiceRoutes routes;
  routes.name = "tovrel.env.v1.EnvService";
  routes.limits = MessageLimits::service();
  ServedRoutes healthy{{routes}};
  LoopThread client;
  const auto started = std::chrono::steady_clock::now();
  auto connected = client.run(connect_channel(healthy.channel()));
  EXPECT_TRUE(connected) << connected.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(client.run(connect_channel(
      make_channel(*tcp_channel_target("http://127.0.0.1:" + std::to_string(silent->port()))),
      std::chrono::milliseconds(200))));
}

// The connect runs on the client loop with a future, so the test thread is free to take the first
// connection from the listener meanwhile.
TEST(ChannelConnectTest, AnAttemptALiveServerDroppedIsTriedAgainWithinTheTimeout) {
  // The first connection is taken and closed before any server runs on the socket, as a
  // server under a connection storm may drop one; the next attempt finds the server.
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  LoopThread client;
  auto channel = make_channel(*tcp_channel_target("http://127.0.0.1:" + std::to_string(listener->port())));
  auto attempts = std::make_shared<ConnectAttempts>();
  auto connecting =
      asio::co_spawn(client.loop(), connect_channel(channel, std::chrono::seconds(10), attempts), asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // accept gives nothing until the client has dialled, so it is polled every 5 ms until the
  // give-up time.
  auto first = listener->accept();
  while (!first && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first = listener->accept();
  }
  ASSERT_TRUE(first) << "the client never dialled";
  // Closes the accepted connection before any server runs, which makes the first attempt fail.
  first->reset();

  ServiceRoutes routes;
  routes.name = "tovrel.env.v1.EnvService";
  routes.limits = MessageLimits::service();
  // The server is then started on the same listener, so the retry reaches it.
  ServedRoutes live{{routes}, std::move(*listener)};
  auto connected = connecting.get();
  EXPECT_TRUE(connected) << connected.error();
  EXPECT_EQ(attempts->last_failure(), std::nullopt);  // the dropped attempt is forgotten once one succeeds
}

// A closer thread accepts and closes every connection. Both the async connect and the blocking one
// must fail with their last attempt's error rather than a timeout message, and the shared
// ConnectAttempts keeps that error.
TEST(ChannelConnectTest, APeerThatDropsEveryAttemptEndsWithTheLastAttemptsErrorNotTheTimeOut) {
  // A port that is no gRPC server takes every connection and closes it: both waits try a few
  // times and then say what the attempts saw, long before their 10 s.
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  std::atomic<bool> stop = false;
  std::atomic<int> dropped = 0;
  // The thread uses stop, dropped and listener by reference. It is stopped and joined only after
  // both connects return, before the results are checked.
  std::thread closer([&] {
    while (!stop) {
      if (auto taken = listener->accept()) {
        taken->reset();
        ++dropped;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  const auto target = *tcp_channel_target("http://127.0.0.1:" + std::to_string(listener->port()));
  LoopThread client;
  // A caller that stopped waiting earlier would still learn what the attempts saw.
  auto attempts = std::make_shared<ConnectAttempts>();
  auto waited = client.run(connect_channel(make_channel(target), std::chrono::seconds(10), attempts));
  auto blocked = connect_channel_blocking(make_channel(target), std::chrono::seconds(10));
  stop = true;
  closer.join();
  for (const auto& outcome : {waited, blocked}) {
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("failed to connect to all addresses; last error: ")) << outcome.error();
  }
  EXPECT_GE(dropped.load(), 4);  // more than one attempt each
  ASSERT_TRUE(attempts->last_failure());
  EXPECT_TRUE(attempts->last_failure()->starts_with("failed to connect to all addresses; last error: "));
}

// Finds the client's socket among this process's descriptors by its peer port and reads its
// options: keepalive on and an idle time of 60 s. Exactly one socket must match.
TEST(ChannelConnectTest, TcpConnectionsKeepAliveAfterAMinuteIdle) {
  ServiceRoutes routes;
  routes.name = "tovrel.env.v1.EnvService";
  routes.limits = MessageLimits::service();
  ServedRoutes served{{routes}};
  auto channel = served.channel();
  ASSERT_TRUE(connect_channel_blocking(channel));
  const auto server_port = std::get<TcpListenAddress>(served.address().kind).port;

  // The client's end is the socket of this process whose peer is the server's port.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry in /proc/self/fd is named by its descriptor number.
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // Descriptors that are not connected sockets fail getpeername and are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // gRPC dials IPv4 over a dual-stack socket where it can.
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    if (peer_port != server_port) continue;
    int keepalive = 0;
    int idle = 0;
    socklen_t size = sizeof(int);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
    EXPECT_EQ(keepalive, 1);
    EXPECT_EQ(idle, 60);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

// Two channels to one target each try to connect for 200 ms against a listener that never serves.
// Draining accept afterwards must find exactly two connections, so the channels share none.
TEST(ChannelConnectTest, EveryClientGetsAConnectionOfItsOwn) {
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  const auto target = *tcp_channel_target("http://127.0.0.1:" + std::to_string(listener->port()));
  auto first = make_channel(target);
  auto second = make_channel(target);
  (void)connect_channel_blocking(first, std::chrono::milliseconds(200));
  (void)connect_channel_blocking(second, std::chrono::milliseconds(200));
  int accepted = 0;
  while (listener->accept()) ++accepted;
  EXPECT_EQ(accepted, 2);
}

// The route echoes the request body as its reply, and a "ping" call must come back unchanged both
// over a Unix path and over an abstract name.
TEST(ChannelConnectTest, UnixAndAbstractSocketsCarryCallsEndToEnd) {
  ServiceRoutes echo;
  echo.name = "tovrel.env.v1.EnvService";
  echo.limits = MessageLimits::service();
  echo.methods.push_back(MethodRoute{
      echo.method_path("Handshake"),
      UnaryHandler([](CallMetadata, wire::SharedBytes body) -> asio::awaitable<UnaryOutcome> {
        co_return UnaryReply{{}, to_byte_buffer(std::move(body))};
      })});
  // The process id is part of the path and the name, so concurrent runs of the test do not
  // collide.
  const auto socket_path = ::testing::TempDir() + "tovrel-channel-" + std::to_string(::getpid()) + ".sock";
  for (const auto& address : {ListenAddress::unix_path(socket_path),
                              ListenAddress::abstract_name("tovrel-channel-" + std::to_string(::getpid()))}) {
    ServedRoutes served{{echo}, address};
    LoopThread client;
    auto channel = served.channel();
    auto connected = client.run(connect_channel(channel));
    ASSERT_TRUE(connected) << address.to_string() << ": " << connected.error();
    auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {},
                                       to_byte_buffer(wire::SharedBytes::copy_of(std::string_view("ping")))));
    ASSERT_TRUE(reply) << reply.error().error_message();
    EXPECT_EQ(reply->message.as_string_view(), "ping");
  }
}

}  // namespace
}  // namespace tovrel::grpc_layer
