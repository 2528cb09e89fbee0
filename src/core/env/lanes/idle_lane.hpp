// `IdleLane`: the loop of a thread that owns an environment (a lane's, or a vector
// environment's) when its endpoint may be served: between commands it drives the server's
// completion queue, so the completion that brings it a command runs here and the command
// runs right after it, on the same thread, with nothing handed over. The thread's command
// loop says when it waits for a command and when one starts; it gives the queue back before
// running any command.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>

#include "core/env/lanes/lane_queue_slot.hpp"
#include "grpc/server/server_queue.hpp"

namespace tovrel::core {

class IdleLane final : public grpc_layer::ServerQueue::Guest {
 public:
  IdleLane(asio::io_context& loop, LaneQueueSlot& slot) : loop_(loop), slot_(slot) {}

  void wake() override;

  // Called by the command loop around its wait for a command.
  void waiting_for_command() { idle_ = true; }
  void command_started();

  // Runs `loop` until it stops, driving the attached queue while idle.
  void run();

 private:
  // A thread waiting in the server's queue looks at its loop this often, for anything that
  // reaches the loop other than a command (which wakes it at once).
  static constexpr std::chrono::milliseconds idle_look_up{100};

  bool take_queue();
  void stop_wanting();

  asio::io_context& loop_;
  LaneQueueSlot& slot_;
  bool idle_ = false;
  std::shared_ptr<grpc_layer::ServerQueue> held_;     // driven by this thread now
  std::shared_ptr<grpc_layer::ServerQueue> wanting_;  // waited for
};

}  // namespace tovrel::core
