// The blocking wait of a client's connect: the interruptible wait (interruptible_call.hpp),
// except that a connect whose attempts failed before its time-out ended the wait fails as a
// longer time-out lets it fail, with the last attempt's error ("failed to connect: ..."),
// not with the time-out. A connect that never saw an attempt fail (a peer that accepts and
// then says nothing) still times out. Call with the interpreter lock held.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "grpc/client/client.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/errors/grpc_error.hpp"
#include "python/lib/interruptible_call.hpp"

namespace tovrel::python {

// `connect(attempts)` makes the connect operation, handing `attempts` down to its channel.
template <typename T, typename Connect>
InterruptibleOutcome<T> wait_for_connect(Connect connect, std::optional<async::Duration> timeout) {
  auto attempts = std::make_shared<grpc_layer::ConnectAttempts>();
  auto outcome = block_on_interruptible<T>(connect(attempts), timeout);
  if (outcome.kind != InterruptibleOutcome<T>::Kind::TimedOut) return outcome;
  if (auto failure = attempts->last_failure()) {
    outcome.kind = InterruptibleOutcome<T>::Kind::Done;
    outcome.result.emplace(std::unexpected(grpc_layer::core_error_from_grpc(
        grpc_layer::GrpcError(grpc_layer::TransportError::connect_failed(std::move(*failure))))));
  }
  return outcome;
}

}  // namespace tovrel::python
