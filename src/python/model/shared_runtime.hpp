// The process-wide event loop of the model classes and their blocking pool (the environment
// clients run their calls on the calling thread and need none). Each is built by its first
// user (concurrent first users wait for that one build), never shut down, and lives until the
// process exits, so an abandoned call can always finish on it. Any thread; nothing here needs
// the interpreter lock.
#pragma once

#include <expected>

#include "grpc/errors/core_error.hpp"
#include "runtime/async/event_loop.hpp"
#include "runtime/async/hot_seat.hpp"

#include <memory>

namespace tovrel::python {

// The loop, or an internal error "failed to build shared tovrel model runtime: {}" when the
// system refuses its threads; a later call then tries again.
std::expected<async::EventLoop*, grpc_layer::CoreError> shared_model_runtime();
// The pool where model engines run model code and adapter work ("tovrel-blocking-<i>"), kept
// apart from the loops so a slow model never stalls a stream; "failed to build shared
// tovrel blocking runtime: {}".
std::expected<async::EventLoop*, grpc_layer::CoreError> shared_blocking_pool();
// The seat of that pool, where a thread that has just run a model call waits a moment for the
// next one (nobody sits on a machine with fewer than four usable CPUs).
const std::shared_ptr<async::HotSeat>& shared_blocking_seat();

}  // namespace tovrel::python
