// Lane threads: each lane's environment lives on one detached OS thread named
// "tovrel-lane-<i>" (cut to the 15 bytes Linux keeps), which runs its own single-threaded
// event loop and serves its unbounded command channel one command at a time, in sending
// order. The thread ends by itself once every sender is gone (after finishing and answering
// what was queued), releasing its environment there; it is never joined. An exception
// escaping an environment call ends the lane: that command and the queued ones go
// unanswered, later sends find the lane gone.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "core/env/lanes/lane_command.hpp"

namespace tovrel::core {

// Starts the lane's thread with the environment moved into it; the sender is the only way
// in. A thread the system refuses fails with "spawn lane thread: <error>" and releases the
// environment.
std::expected<LaneSender, EnvServeError> spawn_lane_thread(std::size_t lane, std::unique_ptr<ScalarEnv> environment);

// The body of a lane thread: serves `commands` until every sender is gone.
void run_lane_thread(std::size_t lane, std::unique_ptr<ScalarEnv> environment, LaneReceiver commands);

// Stamps the command's `enqueued_at` and queues it without waiting; fails with "lane {} is
// no longer running" when the lane's thread has ended (the command is dropped).
std::expected<void, EnvServeError> send_lane_command(const LaneSender& lane_sender, LaneCommand command,
                                                     std::size_t lane);

// "tovrel-lane-<i>" as the thread is named (before the cut to 15 bytes).
std::string lane_thread_name(std::size_t lane);

}  // namespace tovrel::core
