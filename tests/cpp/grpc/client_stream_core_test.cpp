// The client stream core against our real server over loopback: writes from several threads
// at once arrive whole and each thread's in its own order; releasing the last handle ends the
// writes and the call ends with the server's status; a body over either size limit ends the
// call with OUT_OF_RANGE; `on_message` may end the call with a status of its own; a cancel
// reaches `on_end` once, after every message.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/stream/client_stream_core.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"
#include "routing_fixture.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::ServedRoutes;
using testing::text_of;

constexpr const char* echo_path = "/test.Core/Echo";
constexpr const char* flood_path = "/test.Core/Flood";

::grpc::ByteBuffer bytes_of(std::string text) { return to_byte_buffer(wire::SharedBytes::copy_of(text)); }

ServiceRoutes core_routes() {
  ServiceRoutes routes;
  routes.name = "test.Core";
  routes.limits = MessageLimits::service();
  // Echoes every message; ends with DATA_LOSS "done" once the client has no more.
  routes.methods.push_back(MethodRoute{
      echo_path, StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await call->read(ReadResumption::on_grpc_thread);
          if (!message) break;
          if (!message->has_value()) co_return;
          auto writing = call->write(to_byte_buffer(std::move(**message)));
          if (!co_await std::move(writing)) co_return;
        }
        call->finish(::grpc::Status(::grpc::StatusCode::DATA_LOSS, "done"));
      })});
  // Sends messages until the call ends.
  routes.methods.push_back(MethodRoute{
      flood_path, StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        for (int i = 0;; ++i) {
          auto writing = call->write(bytes_of("m" + std::to_string(i)));
          if (!co_await std::move(writing)) co_return;
        }
      })});
  return routes;
}

// What the handlers saw, for the test thread to wait on.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::optional<::grpc::Status> end;
  int ends = 0;
  bool message_after_end = false;

  ClientStreamHandlers handlers(std::optional<::grpc::Status> refuse_first = std::nullopt) {
    ClientStreamHandlers handlers;
    handlers.on_message = [this, refuse_first](wire::SharedBytes body) -> std::optional<::grpc::Status> {
      std::lock_guard lock(mutex);
      if (end) message_after_end = true;
      messages.push_back(text_of(body));
      changed.notify_all();
      return refuse_first;
    };
    handlers.on_end = [this](::grpc::Status status, bool) {
      std::lock_guard lock(mutex);
      end = status;
      ++ends;
      changed.notify_all();
    };
    return handlers;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return messages.size() >= count || end; }) &&
           messages.size() >= count;
  }
  ::grpc::Status wait_for_end() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return end.has_value(); });
    return end.value_or(::grpc::Status(::grpc::StatusCode::UNKNOWN, "never ended"));
  }
};

class ClientStreamCoreTest : public ::testing::Test {
 protected:
  ServedRoutes served{{core_routes()}, ListenAddress::tcp("127.0.0.1", 0), 2};

  std::shared_ptr<ClientStreamCore> open(const char* path, Observed& observed, MessageLimits limits = MessageLimits::service(),
                                         std::optional<::grpc::Status> refuse_first = std::nullopt) {
    auto stream = ClientStreamCore::open(served.channel(), path, {}, limits, observed.handlers(refuse_first));
    EXPECT_TRUE(stream) << stream.error().error_message();
    return stream ? *stream : nullptr;
  }
};

TEST_F(ClientStreamCoreTest, WritesFromSeveralThreadsArriveWholeInEachThreadsOrder) {
  Observed observed;
  auto stream = open(echo_path, observed);
  ASSERT_TRUE(stream);
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&stream, t] {
      for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(stream->write(bytes_of(std::to_string(t) + ":" + std::to_string(i))));
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(observed.wait_for(threads * per_thread));
  std::map<int, int> next;
  for (const auto& message : observed.messages) {
    const int thread = std::stoi(message.substr(0, message.find(':')));
    const int index = std::stoi(message.substr(message.find(':') + 1));
    EXPECT_EQ(index, next[thread]++) << message;
  }
  // The last handle's release ends the writes; the server's own status ends the call.
  stream.reset();
  const auto end = observed.wait_for_end();
  EXPECT_EQ(end.error_code(), ::grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(end.error_message(), "done");
  std::lock_guard lock(observed.mutex);
  EXPECT_EQ(observed.ends, 1);
  EXPECT_FALSE(observed.message_after_end);
}

TEST_F(ClientStreamCoreTest, SizeLimitsAndRefusedMessagesEndTheCallWithTheirStatus) {
  {
    // Over the encoding limit: refused at once, and the call ends with the same status.
    Observed observed;
    auto stream = open(echo_path, observed, MessageLimits{service_message_limit, 4});
    auto written = stream->write(bytes_of("12345"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(written.error().error_message(), "Error, encoded message length too large: found 5 bytes, the limit is: 4 bytes");
    EXPECT_EQ(observed.wait_for_end().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(stream->write(bytes_of("1")).error().error_message(), "stream closed");
  }
  {
    // A reply over the decoding limit is never handed on.
    Observed observed;
    auto stream = open(echo_path, observed, MessageLimits{4, service_message_limit});
    ASSERT_TRUE(stream->write(bytes_of("12345")));
    const auto end = observed.wait_for_end();
    EXPECT_EQ(end.error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(end.error_message(), "Error, decoded message length too large: found 5 bytes, the limit is: 4 bytes");
    std::lock_guard lock(observed.mutex);
    EXPECT_TRUE(observed.messages.empty());
  }
  {
    // A message its reader cannot use ends the call with the reader's status, nothing after it.
    Observed observed;
    auto stream = open(flood_path, observed, MessageLimits::service(),
                       ::grpc::Status(::grpc::StatusCode::INTERNAL, "unreadable"));
    const auto end = observed.wait_for_end();
    EXPECT_EQ(end.error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(end.error_message(), "unreadable");
    std::lock_guard lock(observed.mutex);
    EXPECT_EQ(observed.messages.size(), 1u);
  }
}

TEST_F(ClientStreamCoreTest, CancelEndsAFloodingCallOnceAfterItsLastMessage) {
  Observed observed;
  auto stream = open(flood_path, observed);
  ASSERT_TRUE(observed.wait_for(50));
  stream->cancel();
  EXPECT_EQ(observed.wait_for_end().error_code(), ::grpc::StatusCode::CANCELLED);
  stream.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(observed.mutex);
  EXPECT_EQ(observed.ends, 1);
  EXPECT_FALSE(observed.message_after_end);
}

}  // namespace
}  // namespace tovrel::grpc_layer
