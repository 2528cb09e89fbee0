// Lane threads: each lane's environment lives on one detached OS thread named
// "tovrel-lane-<i>" (cut to the 15 bytes Linux keeps), which runs its own single-threaded
// event loop and serves its unbounded command channel one command at a time, in sending
// order. The thread ends by itself once every sender is gone (after finishing and answering
// what was queued), releasing its environment there; it is never joined. An exception
// escaping an environment call ends the lane: that command and the queued ones go
// unanswered, later sends find the lane gone. While it waits for a command, a lane whose
// endpoint is served drives the server's completion queue (as a `ServerQueue::Guest`), so a
// request read there for this lane runs on the spot; it gives the queue back before it runs
// any command.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "core/env/lanes/lane_command.hpp"
#include "core/env/lanes/lane_queue_slot.hpp"

namespace tovrel::core {

// Starts the lane's thread with the environment moved into it; the sender is the only way
// in. A thread the system refuses fails with "spawn lane thread: <error>" and releases the
// environment. With `slot`, the lane drives the server queue attached there while idle.
std::expected<LaneSender, EnvServeError> spawn_lane_thread(std::size_t lane, std::unique_ptr<ScalarEnv> environment,
                                                          std::shared_ptr<LaneQueueSlot> slot = nullptr);

// The body of a lane thread: serves `commands` until every sender is gone.
void run_lane_thread(std::size_t lane, std::unique_ptr<ScalarEnv> environment, LaneReceiver commands,
                     std::shared_ptr<LaneQueueSlot> slot = nullptr);

// Stamps the command's `enqueued_at` and queues it without waiting; fails with "lane {} is
// no longer running" when the lane's thread has ended (the command is dropped). With the
// lane's `slot`, wakes the lane if it waits in a server's queue.
std::expected<void, EnvServeError> send_lane_command(const LaneSender& lane_sender, LaneCommand command,
                                                     std::size_t lane, const LaneQueueSlot* slot = nullptr);

// "tovrel-lane-<i>" as the thread is named (before the cut to 15 bytes).
std::string lane_thread_name(std::size_t lane);

}  // namespace tovrel::core
