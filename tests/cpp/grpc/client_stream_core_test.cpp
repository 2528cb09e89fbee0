// The client stream core against our real server over loopback: writes from several threads
// at once arrive whole and each thread's in its own order; releasing the last handle ends the
// writes and the call ends with the server's status; a body over either size limit ends the
// call with OUT_OF_RANGE; `on_message` may end the call with a status of its own; a cancel
// reaches `on_end` once, after every message. Who drives the client queue: a blocked caller
// runs its own reply's completion; two callers at once both get every reply; a reply nobody
// waits for any more still arrives, through the background thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "routing_fixture.hpp"
#include "runtime/async/async.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::ServedRoutes;
using testing::text_of;

constexpr const char* echo_path = "/test.Core/Echo";
constexpr const char* flood_path = "/test.Core/Flood";
constexpr const char* late_path = "/test.Core/Late";

::grpc::ByteBuffer bytes_of(std::string text) { return to_byte_buffer(wire::SharedBytes::copy_of(text)); }

// Echoes the first message once `late_reply` is notified, then ends.
asio::awaitable<void> echo_late(std::shared_ptr<ServerCall> call, async::Notification late_reply) {
  auto message = co_await call->read(ReadResumption::on_grpc_thread);
  if (!message || !message->has_value()) co_return;
  auto waiting = late_reply.wait();
  if (!co_await std::move(waiting)) co_return;
  auto writing = call->write(to_byte_buffer(std::move(**message)));
  if (!co_await std::move(writing)) co_return;
  call->finish(::grpc::Status::OK);
}

ServiceRoutes core_routes(async::Notification late_reply) {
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
  routes.methods.push_back(MethodRoute{late_path, StreamHandler([late_reply](std::shared_ptr<ServerCall> call) {
                                         return echo_late(std::move(call), late_reply);
                                       })});
  return routes;
}

// What the handlers saw, for the test thread to wait on.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::vector<std::thread::id> message_threads;  // which thread ran each `on_message`
  std::optional<::grpc::Status> end;
  int ends = 0;
  bool message_after_end = false;

  ClientStreamHandlers handlers(std::optional<::grpc::Status> refuse_first = std::nullopt) {
    ClientStreamHandlers handlers;
    handlers.on_message = [this, refuse_first](wire::SharedBytes body) -> std::optional<::grpc::Status> {
      std::lock_guard lock(mutex);
      if (end) message_after_end = true;
      messages.push_back(text_of(body));
      message_threads.push_back(std::this_thread::get_id());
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

// Waits for the `count`th message (or the end) the way a blocked client call does: driving the
// client queue on this thread.
class DrivingWait final : public QueueCaller {
 public:
  DrivingWait(Observed& observed, std::size_t count) : observed_(observed), count_(count) {}

  // True when it came within `limit`.
  bool run(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = async::Clock::now() + limit;
    while (!finished() && async::Clock::now() < until) drive_client_queue(*this, until);
    std::lock_guard lock(observed_.mutex);
    return observed_.messages.size() >= count_;
  }

  bool finished() override {
    std::lock_guard lock(observed_.mutex);
    return done_locked();
  }
  void wait_until(async::Deadline until) override {
    std::unique_lock lock(observed_.mutex);
    observed_.changed.wait_until(lock, until, [this] { return woken_ || done_locked(); });
    woken_ = false;
  }
  void wake() override {
    std::lock_guard lock(observed_.mutex);
    woken_ = true;
    observed_.changed.notify_all();
  }

 private:
  bool done_locked() const { return observed_.messages.size() >= count_ || observed_.end.has_value(); }

  Observed& observed_;
  std::size_t count_;
  bool woken_ = false;  // under the observed mutex
};

class ClientStreamCoreTest : public ::testing::Test {
 protected:
  // A Late call still waiting would hold the server's graceful stop for ever.
  ~ClientStreamCoreTest() override { late_reply.notify(); }

  async::Notification late_reply;
  ServedRoutes served{{core_routes(late_reply)}, ListenAddress::tcp("127.0.0.1", 0), 2};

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

TEST_F(ClientStreamCoreTest, ABlockedCallerRunsItsOwnRepliesCompletion) {
  Observed observed;
  auto stream = open(echo_path, observed);
  ASSERT_TRUE(stream);
  // The first reply may still come through the background thread, which then leaves the queue
  // to the caller; a caller that comes straight back keeps it, unless a stalled machine let its
  // lease run out between two round trips: round trips go on until one ran on the caller.
  auto replies_on_caller = [&] {
    std::lock_guard lock(observed.mutex);
    return std::count(observed.message_threads.begin(), observed.message_threads.end(), std::this_thread::get_id());
  };
  std::size_t round_trips = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (round_trips < 40 || (replies_on_caller() == 0 && std::chrono::steady_clock::now() < give_up)) {
    ASSERT_TRUE(stream->write(bytes_of(std::to_string(round_trips))));
    ASSERT_TRUE(DrivingWait(observed, round_trips + 1).run()) << "round trip " << round_trips;
    ++round_trips;
  }
  EXPECT_GE(replies_on_caller(), 1) << "no reply ran on the thread that waited for it";
  stream.reset();
  EXPECT_EQ(observed.wait_for_end().error_message(), "done");  // the handlers outlive nothing they use
  std::lock_guard lock(observed.mutex);
  ASSERT_EQ(observed.messages.size(), round_trips);
}

TEST_F(ClientStreamCoreTest, TwoBlockedCallersAtOnceEachGetEveryReply) {
  constexpr std::size_t round_trips = 300;
  Observed observed[2];
  std::shared_ptr<ClientStreamCore> streams[2] = {open(echo_path, observed[0]), open(echo_path, observed[1])};
  ASSERT_TRUE(streams[0] && streams[1]);
  std::vector<std::thread> callers;
  bool completed[2] = {false, false};
  for (int c = 0; c < 2; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t i = 0; i < round_trips; ++i) {
        if (!streams[c]->write(bytes_of(std::to_string(i)))) return;
        if (!DrivingWait(observed[c], i + 1).run()) return;
      }
      completed[c] = true;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int c = 0; c < 2; ++c) {
    streams[c].reset();
    EXPECT_EQ(observed[c].wait_for_end().error_message(), "done");
    EXPECT_TRUE(completed[c]) << "caller " << c;
    std::lock_guard lock(observed[c].mutex);
    for (std::size_t i = 0; i < observed[c].messages.size(); ++i) EXPECT_EQ(observed[c].messages[i], std::to_string(i));
  }
}

TEST_F(ClientStreamCoreTest, AReplyNobodyWaitsForAnyMoreStillArrivesAndTheCallEnds) {
  Observed observed;
  auto stream = open(late_path, observed);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write(bytes_of("late")));
  // The caller gives up (as on Ctrl-C or its time-out) before the reply, which the server
  // sends only after that.
  EXPECT_FALSE(DrivingWait(observed, 1).run(std::chrono::milliseconds(50)));
  stream.reset();
  late_reply.notify();
  // Nobody drives any more: the background thread takes the queue over.
  EXPECT_EQ(observed.wait_for_end().error_code(), ::grpc::StatusCode::OK);
  std::lock_guard lock(observed.mutex);
  ASSERT_EQ(observed.messages, std::vector<std::string>{"late"});
  EXPECT_NE(observed.message_threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace tovrel::grpc_layer
