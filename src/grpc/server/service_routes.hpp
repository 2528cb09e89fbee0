// What one mounted gRPC service answers: its name, its message limits and, per exact
// method path, a unary or a streaming handler. Handlers run as coroutines on the server's
// executor (a streaming handler that reads with ReadResumption::on_grpc_thread continues on
// the server's polling thread after such a read, until it next waits); one route table is shared
// read-only by every call of a server.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "grpc/server/server_call.hpp"
#include "grpc/server/server_queue.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::grpc_layer {

struct UnaryReply {
  CallMetadata metadata;  // sent as the response headers
  ::grpc::ByteBuffer message;
};

using UnaryOutcome = std::expected<UnaryReply, ::grpc::Status>;

// Gets the request metadata and the one request body; its outcome becomes the reply.
using UnaryHandler = std::function<asio::awaitable<UnaryOutcome>(CallMetadata, wire::SharedBytes)>;

// Owns the call from the first read to the finish; a call it leaves unfinished is
// finished with OK when the handler returns.
using StreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<ServerCall>)>;

struct MethodRoute {
  std::string path;  // "/tovrel.env.v1.EnvService/Join": compared byte for byte
  std::variant<UnaryHandler, StreamHandler> handler;
};

struct ServiceRoutes {
  std::string name;  // "tovrel.env.v1.EnvService"
  MessageLimits limits;
  std::vector<MethodRoute> methods;
  // Called once when the server starts its graceful shutdown, for calls that would
  // otherwise never end on their own (watch streams).
  std::function<void()> on_shutdown;
  // Called once when the server has started, with its completion queue: for a service whose
  // own threads may take the queue's completions while they are idle (`ServerQueue::Guest`).
  std::function<void(const std::shared_ptr<ServerQueue>&)> on_start;

  // "/" + name + "/" + method.
  std::string method_path(std::string_view method) const { return "/" + name + "/" + std::string(method); }
};

}  // namespace tovrel::grpc_layer
