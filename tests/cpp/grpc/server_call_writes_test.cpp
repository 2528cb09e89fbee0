// The server call's write queue over loopback: a burst larger than the queue (so writers wait
// for room) arrives whole, in order, before the call's status; writers on several threads at
// once lose nothing and keep their own order; a client that goes away in the middle of a
// backlog releases every waiting writer.
#include <gtest/gtest.h>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "grpc/transport/transport.hpp"
#include "routing_fixture.hpp"
#include "runtime/async/channel.hpp"
#include "support/blocking_client_stream.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::ServedRoutes;
using testing::text_of;
using Stream = tovrel::testing::BlockingClientStream;

constexpr const char* burst_path = "/test.Writes/Burst";
constexpr const char* writers_path = "/test.Writes/Writers";
constexpr const char* endless_path = "/test.Writes/Endless";

constexpr int burst_count = 400;
constexpr std::size_t burst_padding = 8192;  // past gRPC's flow-control window, so the queue fills
constexpr int writer_tasks = 8;
constexpr int writes_per_task = 60;

::grpc::ByteBuffer bytes_of(std::string text) { return to_byte_buffer(wire::SharedBytes::copy_of(text)); }

std::string burst_message(int index) { return std::to_string(index) + ":" + std::string(burst_padding, 'b'); }

asio::awaitable<void> write_series(std::shared_ptr<ServerCall> call, int task, async::ChannelSender<bool> done) {
  bool all = true;
  for (int i = 0; i < writes_per_task && all; ++i) {
    auto writing = call->write(bytes_of(std::to_string(task) + ":" + std::to_string(i)));
    all = co_await std::move(writing);
  }
  (void)done.try_send(all);
}

ServiceRoutes write_routes(std::promise<void>* endless_ended) {
  ServiceRoutes routes;
  routes.name = "test.Writes";
  routes.limits = MessageLimits::service();
  // Writes the whole burst without waiting for the client, then ends with a status that
  // must arrive after every message.
  routes.methods.push_back(MethodRoute{
      burst_path, StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        for (int i = 0; i < burst_count; ++i) {
          auto writing = call->write(bytes_of(burst_message(i)));
          if (!co_await std::move(writing)) co_return;
          // Headers already went out with the first message: this must do nothing.
          if (i == 0) call->send_initial_metadata({});
        }
        call->finish(::grpc::Status(::grpc::StatusCode::ABORTED, "burst over"));
      })});
  // Several tasks write at once (on a loop of several threads); the call ends when all did.
  routes.methods.push_back(MethodRoute{
      writers_path, StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        call->send_initial_metadata({});
        auto executor = co_await asio::this_coro::executor;
        auto done = async::make_channel<bool>();
        for (int task = 0; task < writer_tasks; ++task) {
          asio::co_spawn(executor, write_series(call, task, done.first), asio::detached);
        }
        for (int task = 0; task < writer_tasks; ++task) {
          auto finished = co_await done.second.receive();
          if (!finished || !*finished) co_return;
        }
        call->finish(::grpc::Status::OK);
      })});
  // Writes large messages until the call stops taking them.
  routes.methods.push_back(MethodRoute{
      endless_path, StreamHandler([endless_ended](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        call->send_initial_metadata({});
        for (;;) {
          auto writing = call->write(bytes_of(std::string(64 * 1024, 'e')));
          if (!co_await std::move(writing)) break;
        }
        endless_ended->set_value();
      })});
  return routes;
}

// A client that takes a message only when the test reads, so a server that outruns it meets
// gRPC's flow control. Our client stream core always keeps a read outstanding and cannot be
// that client, so this one is gRPC's completion-queue API driven from the test's thread.
class HeldReader {
 public:
  using ReadOutcome = Stream::ReadOutcome;

  HeldReader(const std::shared_ptr<::grpc::Channel>& channel, const char* path) {
    ::grpc::GenericStub stub(channel);
    call_ = stub.PrepareCall(&context_, path, &queue_);
    call_->StartCall(this);
    started_ = next();
  }
  ~HeldReader() {
    context_.TryCancel();
    if (!finished_) (void)finish();
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  bool started() const { return started_; }

  ReadOutcome read() {
    if (finished_) return std::unexpected(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "already ended"));
    call_->Read(&buffer_, this);
    if (next()) return take_received_message(buffer_);
    auto status = finish();
    if (status.ok()) return std::nullopt;
    return std::unexpected(status);
  }
  void cancel() { context_.TryCancel(); }

 private:
  // Waits for the one operation in flight; a test that would hang fails instead.
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
    return queue_.AsyncNext(&tag, &ok, deadline) == ::grpc::CompletionQueue::GOT_EVENT && ok;
  }
  ::grpc::Status finish() {
    finished_ = true;
    ::grpc::Status status;
    call_->Finish(&status, this);
    void* tag = nullptr;
    bool ok = false;
    queue_.Next(&tag, &ok);
    return status;
  }

  ::grpc::CompletionQueue queue_;
  ::grpc::ClientContext context_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  ::grpc::ByteBuffer buffer_;
  bool started_ = false;
  bool finished_ = false;
};

class ServerCallWritesTest : public ::testing::Test {
 protected:
  std::promise<void> endless_ended;
  ServedRoutes served{{write_routes(&endless_ended)}, ListenAddress::tcp("127.0.0.1", 0), 4};
  std::shared_ptr<::grpc::Channel> channel = served.channel();
};

TEST_F(ServerCallWritesTest, ABurstPastTheQueueArrivesWholeAndInOrderBeforeTheStatus) {
  HeldReader stream(channel, burst_path);
  ASSERT_TRUE(stream.started());
  // The server runs into flow control and a full queue while nobody reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < burst_count; ++i) {
    auto message = stream.read();
    ASSERT_TRUE(message && message->has_value()) << "message " << i;
    ASSERT_EQ(text_of(**message), burst_message(i));
  }
  auto end = stream.read();
  ASSERT_TRUE(end && !end->has_value());
  EXPECT_EQ(end->error().error_code(), ::grpc::StatusCode::ABORTED);
  EXPECT_EQ(end->error().error_message(), "burst over");
}

TEST_F(ServerCallWritesTest, WritersOnSeveralThreadsLoseNothingAndKeepTheirOwnOrder) {
  auto stream = Stream::open(channel, writers_path);
  ASSERT_TRUE(stream);
  std::map<int, int> next_of_task;
  for (int i = 0; i < writer_tasks * writes_per_task; ++i) {
    auto message = (*stream)->read();
    ASSERT_TRUE(message && message->has_value()) << "message " << i;
    const std::string text = text_of(**message);
    const auto colon = text.find(':');
    const int task = std::stoi(text.substr(0, colon));
    EXPECT_EQ(std::stoi(text.substr(colon + 1)), next_of_task[task]++) << text;
  }
  EXPECT_EQ(next_of_task.size(), static_cast<std::size_t>(writer_tasks));
  auto end = (*stream)->read();
  EXPECT_FALSE(end) << "the call ends with OK after the last message";
}

TEST_F(ServerCallWritesTest, AClientLeavingInTheMiddleOfABacklogReleasesTheWriter) {
  HeldReader stream(channel, endless_path);
  ASSERT_TRUE(stream.started());
  auto first = stream.read();
  ASSERT_TRUE(first && first->has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue fills meanwhile
  stream.cancel();
  EXPECT_EQ(endless_ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tovrel::grpc_layer
