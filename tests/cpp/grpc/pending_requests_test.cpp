/*
 * Tests the generic table that matches stream responses to waiting callers by request id,
 * described here by the minimal TestStream, plus the per-connection id counter and the env table.
 * A caller registers an id with expect or register_request and holds a reply receiver. Delivering
 * a response completes the receiver with the matching id. Delivering a failure hands that failure
 * to every waiter and closes the table. StreamEnd closes every slot without a reply. A response
 * nobody waits for is dropped with one warning, logged under the stream's target with the escaped
 * id and the kind name.
 */
#include "grpc/pending/env_pending_requests.hpp"
#include "grpc/pending/pending_requests.hpp"
#include "grpc/pending/request_ids.hpp"
#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;

// A stand-in for one stream's response and failure types: the table only needs an
// identifier and a kind name from a response.
struct TestResponse {
  // The table matches this field against the id passed to expect.
  std::string request_id;
  // Lets a test tell which delivery reached which receiver.
  int payload = 0;
};
struct TestFailure {
  int code = 0;
  std::string message;
};
struct TestStream {
  using Response = TestResponse;
  using Failure = TestFailure;
  // These static members (id and kind accessors, log target and discard message) are all the table
  // reads from the stream type.
  static std::string_view request_id(const Response& response) { return response.request_id; }
  // Every test response reports the same kind, so a stray warning's response_kind field is always
  // "step".
  static std::string_view kind_name(const Response&) { return "step"; }
  static constexpr std::string_view log_target = "tovrel_grpc::env::stream";
  static constexpr std::string_view discard_message =
      "discarding env response with no waiting request (abandoned or duplicate)";
};
using Table = PendingRequests<TestStream>;

// Waits at most five seconds, so a receiver that is never completed fails the test instead of
// hanging; on timeout it records a failure and returns timed_out.
Table::ReplyReceiver::Result receive(async::EventLoop& loop, const Table::ReplyReceiver& receiver) {
  auto got = async::block_on(loop.executor(), receiver.receive_for(5s));
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : std::unexpected(async::WaitError::Kind::timed_out);
}

TEST(PendingRequests, DeliversByIdentifierAndWarnsOnceForAStrayResponse) {
  async::EventLoop loop({.name = "test-pending"});
  log::CaptureSink capture(log::Level::warn);
  Table table;
  // Both ids are registered before any delivery, and replies then arrive as 2 before 1, which
  // shows matching is by id and not by order.
  auto first = table.expect("grpc-req-1").value();
  auto second = table.expect("grpc-req-2").value();
  table.deliver(TestResponse{"grpc-req-2", 22});
  table.deliver(TestResponse{"grpc-req-9\n", 99});  // nobody waits; the id is escaped in the log
  table.deliver(TestResponse{"grpc-req-1", 11});
  EXPECT_EQ(receive(loop, first)->value().payload, 11);
  EXPECT_EQ(receive(loop, second)->value().payload, 22);

  const auto events = capture.events();
  // Only the stray produces a warning; the two matched deliveries log nothing at warn level.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tovrel_grpc::env::stream");
  EXPECT_EQ(events[0].message, "discarding env response with no waiting request (abandoned or duplicate)");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "request_id");
  EXPECT_EQ(events[0].fields[0].value, log::escape_for_log("grpc-req-9\n"));
  EXPECT_EQ(events[0].fields[1].name, "response_kind");
  EXPECT_EQ(events[0].fields[1].value, "step");
  // A delivered slot is removed, so once both replies are taken no id is waiting.
  EXPECT_EQ(table.waiting(), 0u);
}

TEST(PendingRequests, StreamFailureReachesEveryWaiterAndClosesTheTable) {
  async::EventLoop loop({.name = "test-pending"});
  Table table;
  auto first = table.expect("a").value();
  auto second = table.expect("b").value();
  // A failure carries no id; it reaches every registered receiver at once.
  table.deliver(TestFailure{14, "connection reset"});
  for (auto* receiver : {&first, &second}) {
    auto reply = receive(loop, *receiver);
    ASSERT_TRUE(reply.has_value());
    // The outer value means the receiver got a reply; the inner error is the stream failure, not a
    // wait error.
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error().code, 14);
    EXPECT_EQ(reply->error().message, "connection reset");
  }
  EXPECT_FALSE(table.is_open());
  // The table stays closed after a failure, so new registrations are refused.
  EXPECT_EQ(table.expect("c").error(), PendingRequestsClosed{});
}

TEST(PendingRequests, CleanEndClosesEverySlotAndLaterResponsesAreStray) {
  async::EventLoop loop({.name = "test-pending"});
  log::CaptureSink capture(log::Level::warn);
  Table table;
  auto first = table.expect("a").value();
  auto second = table.expect("b").value();
  // A clean end closes receivers with a closed wait error instead of giving them a reply.
  table.deliver(Table::StreamEnd{});
  EXPECT_EQ(receive(loop, first).error(), async::WaitError::Kind::closed);
  EXPECT_EQ(receive(loop, second).error(), async::WaitError::Kind::closed);
  auto [sender, receiver] = async::make_oneshot<Table::Reply>();
  // register_request on a closed table returns false and consumes the sender.
  EXPECT_FALSE(table.register_request("d", std::move(sender)));
  // Id "a" was waiting before the end, but its slot is gone, so this response counts as stray.
  table.deliver(TestResponse{"a", 1});
  EXPECT_TRUE(capture.contains("discarding env response"));
}

TEST(PendingRequests, ReRegisteringReplacesAndWithdrawCloses) {
  async::EventLoop loop({.name = "test-pending"});
  Table table;
  auto replaced = table.expect("same").value();
  // Registering the same id again closes the earlier receiver and leaves one waiting slot.
  auto current = table.expect("same").value();
  EXPECT_EQ(receive(loop, replaced).error(), async::WaitError::Kind::closed);
  EXPECT_EQ(table.waiting(), 1u);
  table.deliver(TestResponse{"same", 5});
  EXPECT_EQ(receive(loop, current)->value().payload, 5);

  auto withdrawn = table.expect("gone").value();
  // withdraw closes the receiver; withdrawing an unknown id does nothing, and neither call closes
  // the table.
  table.withdraw("gone");
  table.withdraw("never-registered");
  EXPECT_EQ(receive(loop, withdrawn).error(), async::WaitError::Kind::closed);
  EXPECT_TRUE(table.is_open());
}

// Many threads register, withdraw and wait while a reader delivers and finally fails the
// stream: each request ends exactly once, with its own response, the failure, or closed.
TEST(PendingRequests, ConcurrentRegisterDeliverWithdrawAndFail) {
  // Four loop threads let the blocking waits of six worker threads make progress together.
  async::EventLoop loop({.name = "test-pending", .threads = 4});
  log::CaptureSink capture(log::Level::warn);
  log::set_filter("error");  // the strays below are expected; keep them off the console
  Table table;
  RequestIdCounter ids;
  constexpr int threads = 6;
  // 6 × 300 = 1800 requests in all; the reader fails the stream after delivering half, 900.
  constexpr int per_thread = 300;
  std::atomic<int> answered{0};
  std::atomic<int> failed_or_closed{0};
  std::atomic<int> refused{0};
  // Workers send each id they are about to wait on, and the reader answers ids in the order they
  // arrive.
  auto [id_sender, id_receiver] = async::make_unbounded_channel<std::string>();

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t, id_sender = id_sender]() {
      for (int i = 0; i < per_thread; ++i) {
        const auto id = ids.next();
        auto receiver = table.expect(id);
        if (!receiver) {
          ++refused;
          continue;
        }
        // About one iteration in five per thread withdraws instead of waiting; comparing with t %
        // 5 staggers which i values this hits in each thread.
        if (i % 5 == t % 5) {  // sending failed: take the slot back
          table.withdraw(id);
          ++failed_or_closed;
          continue;
        }
        (void)id_sender.try_send(id);
        // Once the failure is delivered, receivers still waiting get it, and later expect calls
        // are refused.
        auto reply = async::block_on(loop.executor(), receiver->receive_for(10s));
        ASSERT_TRUE(reply.has_value());
        if (reply->has_value() && reply->value().has_value()) {
          EXPECT_EQ(reply->value()->request_id, id);
          ++answered;
        } else {
          ++failed_or_closed;
        }
      }
    });
  }
  { auto gone = std::move(id_sender); }
  std::thread reader([&, id_receiver = std::move(id_receiver)]() mutable {
    int delivered = 0;
    for (;;) {
      auto id = async::block_on(loop.executor(), id_receiver.receive_for(10s));
      // Stops on a timed-out wait or on a closed channel, whose receive yields an empty inner
      // value.
      if (!id || !id->has_value()) break;
      // Now and then a duplicate, which must be dropped with a warning only.
      table.deliver(TestResponse{**id, 0});
      // Every 50th delivery repeats the same id; its slot is already used, so the duplicate is
      // dropped with a warning.
      if (++delivered % 50 == 0) table.deliver(TestResponse{**id, 0});
      // Fires once, at delivery 900; later deliveries find the table closed and count as strays.
      if (delivered == threads * per_thread / 2) table.deliver(TestFailure{14, "gone"});
    }
  });
  for (auto& worker : workers) worker.join();
  reader.join();
  // Each of the 1800 requests ends in exactly one counter.
  EXPECT_EQ(answered + failed_or_closed + refused, threads * per_thread);
  EXPECT_GT(answered.load(), 0);
  // The refused count is positive because workers still register after the failure has closed the
  // table.
  EXPECT_GT(refused.load(), 0);
  EXPECT_FALSE(table.is_open());
  EXPECT_TRUE(capture.contains("discarding env response"));
  // Restores the log filter changed at the start of the test.
  log::set_filter("info");
}

TEST(RequestIdCounter, CountsFromOnePerConnection) {
  RequestIdCounter ids;
  // Ids are "grpc-req-" followed by a count starting at 1.
  EXPECT_EQ(ids.next(), "grpc-req-1");
  EXPECT_EQ(ids.next(), "grpc-req-2");
  RequestIdCounter other;
  EXPECT_EQ(other.next(), "grpc-req-1");
  // issued counts only the ids this counter handed out; the other counter keeps its own count.
  EXPECT_EQ(ids.issued(), 2u);
}

}  // namespace
}  // namespace tovrel::grpc_layer

namespace tovrel::grpc_layer {
namespace {

// Checks the env table's kind name for each JoinResponse alternative, including "None" for an
// empty kind, and a GrpcError delivered as the stream failure.
TEST(EnvPendingRequests, StrayResponseNamesItsKind) {
  log::CaptureSink capture(log::Level::warn);
  EnvPendingRequests table;
  auto receiver = table.expect("grpc-req-1").value();
  struct Case {
    pb::env_v1::JoinResponseKind kind;
    std::string_view name;
  };
  const Case cases[] = {{pb::env_v1::StepResponse{}, "Step"},     {pb::env_v1::ResetResponse{}, "Reset"},
                        {pb::env_v1::RenderResponse{}, "Render"}, {pb::env_v1::CloseEnvsResponse{}, "Close"},
                        {pb::env_v1::ConfigureEnvResponse{}, "Configure"},
                        {pb::env_v1::EnvError{}, "Error"},        {std::monostate{}, "None"}};
  for (const auto& c : cases) {
    pb::env_v1::JoinResponse response;
    response.kind = c.kind;
    // No one waits for this id, so each delivery logs a stray warning whose second field names the
    // alternative.
    response.request_id = "grpc-req-404";
    table.deliver(std::move(response));
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().fields.at(1).value, c.name);
  }
  // The strays leave the one real slot untouched.
  EXPECT_EQ(table.waiting(), 1u);
  // The timeout error is the failure type here, so it completes the still-waiting receiver.
  table.deliver(GrpcError::timeout(std::chrono::seconds(1)));
  // The reply is already held by the receiver, so a loop created after delivery can still collect
  // it.
  async::EventLoop loop({.name = "test-pending"});
  auto reply = async::block_on(loop.executor(), receiver.receive());
  ASSERT_TRUE(reply && reply->has_value());
  ASSERT_FALSE(reply->value().has_value());
  // The wait succeeded and the reply is present, but it holds the Timeout error.
  EXPECT_EQ(reply->value().error().kind(), GrpcError::Kind::Timeout);
}

}  // namespace
}  // namespace tovrel::grpc_layer
