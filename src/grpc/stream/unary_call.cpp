/*
 * Runs one unary call through gRPC's generic stub and resumes the awaiting coroutine with either
 * the server's headers and body or a failing status. `unary_call` checks the metadata and request
 * length and fetches the shared client completion queue. Inside `async_initiate` it then builds a
 * heap `UnaryCall` that serves as its own completion tag, starts the call and hands the object to
 * the queue. When the queue reports `Finish`, `finished` takes ownership back, checks the response
 * size, and posts the outcome to the handler's executor.
 */
#include "grpc/stream/unary_call.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <system_error>

#include "grpc/stream/client_completion_queue.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {
namespace {

using Outcome = std::expected<UnaryResponse, ::grpc::Status>;

// The keys and values are copied into owned strings because the `string_ref`s point into the
// context, which is freed with the call when `finished` returns.
CallMetadata copy_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& entries) {
  CallMetadata metadata;
  for (const auto& [key, value] : entries) {
    metadata.add(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

// The call's state owns itself from its start until the queue reports its end.
struct UnaryCall : CompletionTag {
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer response;
  ::grpc::Status status;
  MessageLimits limits;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
  std::move_only_function<void(Outcome)> waiter;

  // The `ok` flag is ignored: the call's result is read from `status`. The `unique_ptr` deletes
  // the call on return, after the waiter has already posted the outcome.
  static void finished(CompletionTag* tag, bool) {
    std::unique_ptr<UnaryCall> call(static_cast<UnaryCall*>(tag));
    Outcome outcome = std::unexpected(call->status);
    // A non-OK status passes through unchanged; only an OK response is size-checked and has its
    // headers copied.
    if (call->status.ok()) {
      if (auto refused = check_received_message(call->context.c_call(), call->response.Length(), call->limits)) {
        outcome = std::unexpected(std::move(*refused));
      } else {
        outcome = UnaryResponse{copy_metadata(call->context.GetServerInitialMetadata()),
                                take_received_message(call->response)};
      }
    }
    auto waiter = std::move(call->waiter);
    waiter(std::move(outcome));
  }
};

}  // namespace

asio::awaitable<Outcome> unary_call(std::shared_ptr<::grpc::Channel> channel, std::string method,
                                    CallMetadata metadata, ::grpc::ByteBuffer request, MessageLimits limits,
                                    std::optional<std::chrono::system_clock::time_point> deadline) {
  if (auto refused = refuse_invalid_metadata(metadata)) co_return std::unexpected(std::move(*refused));
  if (auto refused = check_encoded_length(request.Length(), limits)) co_return std::unexpected(std::move(*refused));
  ::grpc::CompletionQueue* queue = nullptr;
  try {
    queue = &client_completion_queue();
  } catch (const std::system_error& error) {
    co_return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string("spawn client completion thread: ") + error.what()));
  }
  // The lambda runs before the coroutine suspends, so capturing by reference is fine: each
  // captured value is used only inside it.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        auto call = std::make_unique<UnaryCall>();
        call->complete = &UnaryCall::finished;
        call->limits = limits;
        auto executor = asio::get_associated_executor(handler);
        // Posting rather than calling means the coroutine resumes on its own executor, not on
        // whichever thread drives the queue.
        call->waiter = [handler = std::move(handler), executor](Outcome outcome) mutable {
          asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        };
        for (const auto& [key, value] : metadata.entries()) call->context.AddMetadata(key, value);
        if (deadline) call->context.set_deadline(*deadline);
        ::grpc::GenericStub stub(channel);
        call->reader = stub.PrepareUnaryCall(&call->context, method, request, queue);
        call->reader->StartCall();
        // From here `finished` is responsible for deleting the call; until this line, the
        // `unique_ptr` frees it if an earlier step throws.
        auto* started = call.release();  // the queue's from here
        started->reader->Finish(&started->response, &started->status, started);
      },
      asio::use_awaitable);
}

}  // namespace tovrel::grpc_layer
