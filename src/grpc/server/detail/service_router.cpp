/*
 * Dispatches each gRPC call taken from a completion queue to a handler picked by its method path,
 * and runs that handler as a coroutine on the router's executor. The constructor builds a name
 * index over the mounted services. accept_calls asks for the next call before routing the current
 * one, so calls keep arriving while handlers run. Unary calls read one message, await the handler,
 * then reply or finish with its error; stream calls give the whole call to the handler and finish
 * OK once it returns.
 */
#include "grpc/server/detail/service_router.hpp"

#include <asio/co_spawn.hpp>

#include <exception>

namespace tovrel::grpc_layer {
namespace {

asio::awaitable<void> run_unary(std::shared_ptr<ServerCall> call, const UnaryHandler* handler) {
  auto first = co_await call->read();
  if (!first) {
    call->finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
    co_return;
  }
  if (!first->has_value()) co_return;  // refused by a size check, which finished the call
  // The call is made outside the co_await: g++ 12 may destroy non-trivial temporaries of
  // a co_await expression (here the by-value arguments) twice.
  auto pending = (*handler)(call->metadata(), std::move(**first));
  // Success carries reply metadata and the encoded message; failure carries the status that ends
  // the call.
  auto outcome = co_await std::move(pending);
  if (outcome) {
    call->reply_and_finish(outcome->metadata, std::move(outcome->message));
  } else {
    call->finish(std::move(outcome.error()));
  }
}

asio::awaitable<void> run_stream(std::shared_ptr<ServerCall> call, const StreamHandler* handler) {
  auto pending = (*handler)(call);
  co_await std::move(pending);
  call->finish(::grpc::Status::OK);
}

// A handler that escaped with an exception (allocation failure) still ends its call.
auto finish_on_exception(std::shared_ptr<ServerCall> call) {
  return [call = std::move(call)](std::exception_ptr error) {
    if (error) call->finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error in call handler"));
  };
}

}  // namespace

ServiceRouter::ServiceRouter(std::vector<ServiceRoutes> services, asio::any_io_executor executor)
    : services_(std::move(services)), executor_(std::move(executor)) {
  for (const auto& service : services_) {
    // Method stores pointers into services_, so services_ must stay unchanged after this loop; the
    // first service with a given name keeps its routes.
    if (by_service_.contains(service.name)) continue;
    auto& methods = by_service_[service.name];
    for (const auto& route : service.methods) methods.push_back(Method{&service, &route});
  }
}

void ServiceRouter::begin_shutdown() {
  for (const auto& service : services_) {
    if (service.on_shutdown) service.on_shutdown();
  }
}

const ServiceRouter::Method* ServiceRouter::find(std::string_view path) const {
  if (path.empty()) path = "/";
  if (path.front() != '/') return nullptr;
  // For "/a.S/Join", "a.S" selects the service and the full path is matched against each route;
  // "/a.S" has no second slash and yields nullptr.
  const auto rest = path.substr(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const auto service = by_service_.find(rest.substr(0, slash));
  if (service == by_service_.end()) return nullptr;
  for (const auto& method : service->second) {
    if (method.route->path == path) return &method;
  }
  return nullptr;
}

void ServiceRouter::accept_calls(::grpc::ServerCompletionQueue* queue) {
  ServerCall::request(service_, queue, executor_, live_, [this, queue](std::shared_ptr<ServerCall> call, bool accepted) {
    // Not accepted: the server is shutting down, and no further call will come.
    if (!accepted) return;
    // Re-armed before routing, so a slow dispatch never delays accepting the next call.
    accept_calls(queue);
    route(std::move(call));
  });
}

void ServiceRouter::route(std::shared_ptr<ServerCall> call) {
  const Method* method = find(call->method());
  if (method == nullptr) {
    call->finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  call->set_limits(method->service->limits);
  if (const auto* unary = std::get_if<UnaryHandler>(&method->route->handler)) {
    // The completion handler holds its own reference to the call, so it can still finish the call
    // if the coroutine throws.
    asio::co_spawn(executor_, run_unary(call, unary), finish_on_exception(call));
  } else {
    const auto* stream = &std::get<StreamHandler>(method->route->handler);
    asio::co_spawn(executor_, run_stream(call, stream), finish_on_exception(call));
  }
}

}  // namespace tovrel::grpc_layer
