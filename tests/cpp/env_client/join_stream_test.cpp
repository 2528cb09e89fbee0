// The Join stream against a stand-in service that answers out of order, with ids nobody
// waits for, with the wrong arm or none, and that ends the stream while requests wait.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "env_client/env_client_fixture.hpp"
#include "grpc/client/client.hpp"
#include "grpc/env/stream/join_stream.hpp"

namespace tovrel::grpc_layer::testing {
namespace {

// Builds a reply addressed to one request id with the given arm; the arm is taken by value and
// moved in, so callers can pass a temporary such as a fresh StepResponse.
env::JoinResponse reply_to(const std::string& id, decltype(env::JoinResponse::kind) kind) {
  env::JoinResponse reply;
  reply.request_id = id;
  reply.kind = std::move(kind);
  return reply;
}

// The script replies to nothing until four joins have arrived, so all four steps must be in flight
// on one stream together. It then sends a reply for an id nobody waits for, followed by the four
// real replies in reverse order.
TEST(JoinStream, OutOfOrderRepliesReachTheirRequestsAndStrayOnesAreDropped) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  auto script = std::make_shared<ScriptedService>();
  script->handshake_reply = acceptable_handshake_reply();
  std::vector<std::string> held;
  // held is captured by reference and outlives the served calls. Returning true keeps the stream
  // going; the stream-end test below returns false to make the service end it.
  script->join = [&held](const env::JoinRequest& request, std::vector<env::JoinResponse>& replies) {
    held.push_back(request.request_id);
    // The first three requests are only recorded. Their callers keep waiting until the fourth
    // request releases every reply at once.
    if (held.size() < 4) return true;
    replies.push_back(reply_to("grpc-req-999", env::StepResponse{}));  // nobody waits for it
    // Reverse order means the last request sent is the first answered, so replies must be matched
    // by id rather than by arrival order.
    for (auto id = held.rbegin(); id != held.rend(); ++id) {
      env::StepResponse step;
      // Each reward is the number after the nine-character prefix "grpc-req-": for example
      // "grpc-req-3" gives reward 3. Four ids therefore yield exactly {1, 2, 3, 4}.
      step.rewards = {static_cast<double>(std::stoi(id->substr(9)))};
      replies.push_back(reply_to(*id, std::move(step)));
    }
    return true;
  };
  ServedScript served(script);
  // Captured from warn up, so the check at the end can see the warning logged when the stray reply
  // is discarded.
  log::CaptureSink logs(log::Level::warn);
  EnvClient client = driver.connect_handshaken(served.text());
  std::vector<std::future<std::expected<TimedReply<env::StepResponse>, GrpcError>>> steps;
  // start returns a future without waiting, so all four steps are sent before any reply exists.
  for (int i = 0; i < 4; ++i) steps.push_back(driver.start(client.step(step_on({}))));
  std::set<double> rewards;
  // Futures are awaited in send order while replies come back reversed. A set of rewards makes the
  // check independent of that order.
  for (auto& step : steps) {
    auto reply = step.get();
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_EQ(reply->reply.rewards.size(), 1u);
    rewards.insert(reply->reply.rewards[0]);
  }
  EXPECT_EQ(rewards, (std::set<double>{1, 2, 3, 4}));
  EXPECT_EQ(script->joins.load(), 1);  // four first calls at once opened one stream
  EXPECT_TRUE(logs.contains("discarding env response with no waiting request (abandoned or duplicate)"));
}

// Each request kind gets a mismatched reply, all stamped with endpoint_total_ns 77: a step gets no
// arm, a reset gets a StepResponse, a render gets an EnvError, and anything else (here the close)
// gets a RenderResponse.
TEST(JoinStream, WrongArmsErrorArmsAndTimings) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  auto script = std::make_shared<ScriptedService>();
  script->handshake_reply = acceptable_handshake_reply();
  script->join = [](const env::JoinRequest& request, std::vector<env::JoinResponse>& replies) {
    env::JoinResponse reply;
    reply.request_id = request.request_id;
    reply.endpoint_total_ns = 77;
    if (std::holds_alternative<env::StepRequest>(request.kind)) {
      reply.decode_ns = 5;  // a step gets no arm at all
    } else if (std::holds_alternative<env::ResetRequest>(request.kind)) {
      reply.kind = env::StepResponse{};
    } else if (std::holds_alternative<env::RenderRequest>(request.kind)) {
      env::EnvError error;
      error.code = env::EnvErrorCode::ENV_ERROR_CODE_UNSUPPORTED;
      error.message = "no frames";
      error.is_recoverable = true;
      reply.kind = error;
    } else {
      reply.kind = env::RenderResponse{};
    }
    replies.push_back(std::move(reply));
    return true;
  };
  ServedScript served(script);
  EnvClient client = driver.connect_handshaken(served.text());

  auto step = driver.run(client.step(step_on({})));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "protocol error: unexpected message: expected StepResponse, got None");
  // Timings from the reply are stored even though the step failed for lack of an arm. Fields the
  // reply did not set read back as zero or empty.
  RequestTimings stored = client.take_last_timings();
  EXPECT_EQ(stored.endpoint_total_ns, 77u);
  EXPECT_EQ(stored.decode_ns, 5u);
  EXPECT_EQ(stored.user_ns, 0u);
  EXPECT_EQ(stored.lane_skew_ns, std::nullopt);

  auto reset = driver.run(client.reset(reset_on()));
  ASSERT_FALSE(reset);
  ASSERT_NE(reset.error().protocol(), nullptr);
  EXPECT_EQ(reset.error().protocol()->expected(), "ResetResponse");
  // actual() renders the arm that arrived, so a StepResponse in a reset's reply shows up as
  // "Some(Step(...".
  EXPECT_TRUE(reset.error().protocol()->actual().starts_with("Some(Step(")) << reset.error().protocol()->actual();

  auto render = driver.run(client.render(env::RenderRequest{}));
  ASSERT_FALSE(render);
  EXPECT_EQ(render.error().to_string(), "environment error: [Unsupported] no frames");
  // An error arm still records the reply's timings.
  EXPECT_EQ(client.take_last_timings().endpoint_total_ns, 77u);

  auto close = driver.run(client.close_envs());
  ASSERT_FALSE(close);
  EXPECT_TRUE(close.error().protocol()->actual().starts_with("Some(Render(")) << close.error().to_string();
  EXPECT_EQ(client.state(), ConnectionState::Closed);  // closed whatever the arm
}

// The join callback sends no replies. The first request returns true, keeping the stream open; the
// second returns false, so the service ends the stream while both steps are still waiting.
TEST(JoinStream, StreamEndFailsWaitersAndIsNeverReopened) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  auto script = std::make_shared<ScriptedService>();
  script->handshake_reply = acceptable_handshake_reply();
  int seen = 0;
  script->join = [&seen](const env::JoinRequest&, std::vector<env::JoinResponse>&) { return ++seen < 2; };
  // Run over the Unix transport, while the other tests here use the default.
  ServedScript served(script, Transport::Unix);
  log::CaptureSink logs(log::Level::debug);
  EnvClient client = driver.connect_handshaken(served.text());

  auto first = driver.start(client.step(step_on({})));
  auto second = driver.start(client.step(step_on({})));
  for (auto* waiting : {&first, &second}) {
    auto failed = waiting->get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "transport error: connection closed");
  }
  EXPECT_TRUE(logs.contains("env join stream ended"));
  EXPECT_TRUE(logs.contains("env join stream closed while waiting for response"));

  // The ended stream is not reopened: this reset fails at once, and the service counts a single
  // join.
  auto later = driver.run(client.reset(reset_on()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "transport error: connection closed");
  EXPECT_TRUE(logs.contains("env join stream already ended; cannot send request"));
  EXPECT_EQ(script->joins.load(), 1);
}

// A peer built on gRPC's own async API that, like a grpcio server, sends its response headers
// only with its first reply, and replies only once a request arrived: a client that waited for
// the headers before sending would wait forever.
class HeadersWithFirstReplyPeer {
 public:
  // Port 0 lets the system pick a free port, which gRPC writes into port_ once BuildAndStart
  // succeeds; target() reads that port. The serving thread starts last, after the queue and server
  // exist.
  HeadersWithFirstReplyPeer() {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    thread_ = std::thread([this] { serve(); });
  }
  ~HeadersWithFirstReplyPeer() {
    // A deadline of now cancels calls still in flight instead of waiting for them to finish.
    server_->Shutdown(std::chrono::system_clock::now());
    {
      // gRPC aborts on an operation started on a queue that is shut down: the serving thread
      // starts none from here on.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_->Shutdown();
    }
    // After the queue shutdown, Next returns false once drained, which ends serve's loop.
    thread_.join();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Tags are these nonzero values cast to void*, so one switch can tell which operation a queue
  // event completed.
  enum Step : std::intptr_t { accepted = 1, read = 2, written = 3, finished = 4 };

  // Serves exactly one call, with the context, stream and buffer local to this thread. Each read
  // that succeeds is answered by writing a StepResponse carrying the request's id, and each
  // completed write starts the next read. No initial metadata is ever sent on its own, so the
  // headers leave only with the first Write.
  void serve() {
    ::grpc::GenericServerContext context;
    ::grpc::GenericServerAsyncReaderWriter stream(&context);
    ::grpc::ByteBuffer buffer;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        service_.RequestCall(&context, &stream, queue_.get(), queue_.get(), reinterpret_cast<void*>(accepted));
      }
    }
    void* tag = nullptr;
    bool ok = false;
    // The loop keeps draining events after stopping_ is set, because a shut-down queue must still
    // be emptied before Next returns false.
    while (queue_->Next(&tag, &ok)) {
      std::lock_guard lock(mutex_);
      if (stopping_) continue;
      switch (reinterpret_cast<std::intptr_t>(tag)) {
        case accepted:
          // If ok is false, no call arrived (for instance at shutdown), and no further operation
          // is started.
          if (ok) stream.Read(&buffer, reinterpret_cast<void*>(read));
          break;
        case read: {
          // A read that fails means the client has finished sending or the call is gone, so the
          // call is closed with an OK status.
          if (!ok) {
            stream.Finish(::grpc::Status::OK, reinterpret_cast<void*>(finished));
            break;
          }
          auto request = decode_message<env::JoinRequest>(take_received_message(buffer));
          env::JoinResponse reply;
          // An undecodable request gets an empty id, so the client will find no waiter for that
          // reply.
          reply.request_id = request ? request->request_id : std::string();
          reply.kind = env::StepResponse{};
          stream.Write(encode_to_byte_buffer(reply), reinterpret_cast<void*>(written));
          break;
        }
        case written:
          if (ok) stream.Read(&buffer, reinterpret_cast<void*>(read));
          break;
        default:
          break;
      }
    }
  }

  int port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  ::grpc::AsyncGenericService service_;
  std::unique_ptr<::grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<::grpc::Server> server_;
  std::thread thread_;
};

// The peer writes nothing until a request arrives, and its headers ride on that first write. Each
// round trip therefore completes only if the client sends its request without first waiting for
// the headers.
TEST(JoinStream, FirstRequestGoesOutBeforeTheServersHeaders) {
  ClientDriver driver;
  HeadersWithFirstReplyPeer peer;
  auto target = tcp_channel_target("http://" + peer.target());
  ASSERT_TRUE(target);
  // The connection starts out already Handshaken, since this peer answers only join calls.
  auto connection = std::make_shared<EnvConnection>(ConnectionState::Handshaken);
  JoinStreamDial dial{make_channel(*target, MessageLimits::service()), {}};
  ASSERT_TRUE(driver.run(open_env_join_stream(connection, dial)));
  for (int round = 0; round < 3; ++round) {
    env::JoinRequest request;
    request.request_id = connection->next_request_id();
    request.kind = env::StepRequest{};
    auto reply = driver.run(join_roundtrip(connection, request, {}));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->request_id, request.request_id);
    EXPECT_TRUE(std::holds_alternative<env::StepResponse>(reply->kind));
  }
  // Empties the stream slot, releasing the stream the connection held while the peer is still
  // serving.
  connection->replace_stream(std::nullopt);
}

}  // namespace
}  // namespace tovrel::grpc_layer::testing
