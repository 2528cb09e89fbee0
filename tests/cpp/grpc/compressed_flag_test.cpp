// A frame whose flag byte says "compressed" is refused: no compression is ever negotiated,
// and gRPC itself would hand such a body over as if it were plain.
#include <gtest/gtest.h>

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>

#include <atomic>
#include <string>

#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "routing_fixture.hpp"
#include "support/blocking_client_stream.hpp"

// gRPC declares this friend of ByteBuffer for its own tests and defines it nowhere in the
// library. Here it wraps a raw buffer that claims an algorithm: gRPC frames such a buffer as
// already compressed (flag byte 1), and with no compression on the call no grpc-encoding
// header goes out.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  static ::grpc::ByteBuffer flagged(const char* body) {
    grpc_slice slice = grpc_slice_from_copied_string(body);
    ::grpc::ByteBuffer buffer;
    buffer.set_buffer(grpc_raw_compressed_byte_buffer_create(&slice, 1, GRPC_COMPRESS_GZIP));
    grpc_slice_unref(slice);
    return buffer;
  }
};
}  // namespace grpc::internal

namespace tovrel::grpc_layer {
namespace {

struct CallStatus {
  grpc_status_code code = GRPC_STATUS_UNKNOWN;
  std::string details;
  bool got_message = false;
};

// One call through gRPC's core API whose only request frame carries flag byte 1 and whose
// headers name no grpc-encoding. A raw byte buffer that claims an algorithm is taken as
// already compressed and framed as it is; the call itself compresses nothing, so no
// grpc-encoding header goes out. The body is a plain "x".
CallStatus call_with_compressed_flag(const std::string& target, const std::string& method) {
  grpc_init();
  grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
  grpc_channel* channel = grpc_channel_create(target.c_str(), credentials, nullptr);
  grpc_channel_credentials_release(credentials);
  grpc_completion_queue* queue = grpc_completion_queue_create_for_pluck(nullptr);
  const gpr_timespec deadline = gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_seconds(20, GPR_TIMESPAN));
  grpc_slice method_slice = grpc_slice_from_copied_string(method.c_str());
  grpc_call* call =
      grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, queue, method_slice, nullptr, deadline, nullptr);

  grpc_slice body = grpc_slice_from_copied_string("x");
  grpc_byte_buffer* request = grpc_raw_compressed_byte_buffer_create(&body, 1, GRPC_COMPRESS_GZIP);
  grpc_byte_buffer* response = nullptr;
  grpc_metadata_array initial;
  grpc_metadata_array trailing;
  grpc_metadata_array_init(&initial);
  grpc_metadata_array_init(&trailing);
  grpc_status_code code = GRPC_STATUS_UNKNOWN;
  grpc_slice details = grpc_empty_slice();

  grpc_op ops[6] = {};
  ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
  ops[1].op = GRPC_OP_SEND_MESSAGE;
  ops[1].data.send_message.send_message = request;
  ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
  ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial;
  ops[4].op = GRPC_OP_RECV_MESSAGE;
  ops[4].data.recv_message.recv_message = &response;
  ops[5].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  ops[5].data.recv_status_on_client.trailing_metadata = &trailing;
  ops[5].data.recv_status_on_client.status = &code;
  ops[5].data.recv_status_on_client.status_details = &details;
  int tag = 0;
  CallStatus result;
  if (grpc_call_start_batch(call, ops, 6, &tag, nullptr) == GRPC_CALL_OK) {
    const grpc_event event = grpc_completion_queue_pluck(queue, &tag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (event.type == GRPC_OP_COMPLETE) {
      result.code = code;
      char* text = grpc_slice_to_c_string(details);
      result.details = text;
      gpr_free(text);
      result.got_message = response != nullptr;
    }
  }

  if (response != nullptr) grpc_byte_buffer_destroy(response);
  grpc_byte_buffer_destroy(request);
  grpc_slice_unref(body);
  grpc_slice_unref(details);
  grpc_slice_unref(method_slice);
  grpc_metadata_array_destroy(&initial);
  grpc_metadata_array_destroy(&trailing);
  grpc_call_unref(call);
  grpc_completion_queue_shutdown(queue);
  while (grpc_completion_queue_pluck(queue, nullptr, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(queue);
  grpc_channel_destroy(channel);
  grpc_shutdown();
  return result;
}

// Echoes on both methods, counting the requests its handlers see.
ServiceRoutes echo_routes(std::atomic<int>* handled) {
  ServiceRoutes routes;
  routes.name = "tovrel.env.v1.EnvService";
  routes.limits = MessageLimits::service();
  routes.methods.push_back(MethodRoute{
      routes.method_path("Handshake"),
      UnaryHandler([handled](CallMetadata, wire::SharedBytes body) -> asio::awaitable<UnaryOutcome> {
        ++*handled;
        co_return UnaryReply{{}, to_byte_buffer(std::move(body))};
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"), StreamHandler([handled](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await call->read();
          if (!message || !message->has_value()) co_return;
          ++*handled;
          if (!co_await call->write(to_byte_buffer(std::move(**message)))) co_return;
        }
      })});
  return routes;
}

TEST(CompressedFlagTest, ServerRefusesAFlaggedRequestOnUnaryAndStreamingMethods) {
  std::atomic<int> handled{0};
  testing::ServedRoutes served{{echo_routes(&handled)}};
  const auto* tcp = std::get_if<TcpListenAddress>(&served.address().kind);
  ASSERT_NE(tcp, nullptr);
  const std::string target = tcp->host + ":" + std::to_string(tcp->port);
  for (const char* method : {"/tovrel.env.v1.EnvService/Handshake", "/tovrel.env.v1.EnvService/Join"}) {
    SCOPED_TRACE(method);
    const CallStatus status = call_with_compressed_flag(target, method);
    EXPECT_EQ(status.code, GRPC_STATUS_INTERNAL);
    EXPECT_EQ(status.details,
              "protocol error: received message with compressed-flag but no grpc-encoding was specified");
    EXPECT_FALSE(status.got_message);
  }
  EXPECT_EQ(handled.load(), 0);
}

constexpr std::string_view compressed_flag_text =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

// Replies on both methods with a body whose frame carries the compressed flag.
ServiceRoutes flagged_reply_routes() {
  ServiceRoutes routes;
  routes.name = "tovrel.env.v1.EnvService";
  routes.limits = MessageLimits::service();
  routes.methods.push_back(MethodRoute{
      routes.method_path("Handshake"), UnaryHandler([](CallMetadata, wire::SharedBytes) -> asio::awaitable<UnaryOutcome> {
        co_return UnaryReply{{}, ::grpc::internal::GrpcByteBufferPeer::flagged("x")};
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"), StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        auto message = co_await call->read();
        if (!message || !message->has_value()) co_return;
        (void)co_await call->write(::grpc::internal::GrpcByteBufferPeer::flagged("x"));
        (void)co_await call->read();
      })});
  return routes;
}

TEST(CompressedFlagTest, ClientRefusesAFlaggedReplyOnUnaryAndStreamingCalls) {
  testing::ServedRoutes served{{flagged_reply_routes()}};
  testing::LoopThread client;
  auto unary = client.run(unary_call(served.channel(), "/tovrel.env.v1.EnvService/Handshake", {},
                                     to_byte_buffer(wire::SharedBytes::copy_of(std::string("ping")))));
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unary.error().error_message(), compressed_flag_text);

  auto stream = ::tovrel::testing::BlockingClientStream::open(served.channel(), "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->write(to_byte_buffer(wire::SharedBytes::copy_of(std::string("ping")))));
  auto reply = (*stream)->read();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply->error().error_message(), compressed_flag_text);
}

}  // namespace
}  // namespace tovrel::grpc_layer
