// The one completion queue of every client call in the process, and who takes its completions.
//
// Exactly one thread drives the queue at a time (takes completions and runs them): a caller
// blocked on a reply drives it itself, so the reply's completion, and the wake-up, happen on
// the thread that waits for it; when no blocked caller drives, a thread of our own
// ("tovrel-client-cq", living as long as the process) does. One queue and one driver, not one
// per call: gRPC's poller lets any thread waiting on any queue take the socket's next event and
// then hand it on, so every extra waiting thread costs a hand-off per message; for the same
// reason the background thread never waits in gRPC while a caller drives. Completions run on
// whichever thread drives and must not block; any thread may start operations.
//
// Who drives when:
//   - A blocked caller takes the queue when it is free and keeps it until its wait ends (or
//     its 100 ms tick comes, when it gives it back and takes it again).
//   - A caller that finds the background thread driving waits on its own wake-up: the
//     background thread runs its completions (one hand-off, as before) and, at its next
//     completion, leaves the queue to the caller for the rest of the wait.
//   - A queue a caller gave back stays free for a short lease (`caller_lease`), so a caller that
//     comes straight back (a loop of steps) finds it free; past the lease the background
//     thread takes it: for calls nobody blocks on (read prefetch, a stream the server ends, an
//     abandoned call, clients run from event loops, unary calls, connect waits).
//   - Two callers blocked at once: one drives and runs the other's completions, which wake the
//     other; the driver hands the queue on when it leaves.
#pragma once

#include <grpcpp/completion_queue.h>

#include <chrono>

#include "grpc/stream/completion_tag.hpp"
#include "runtime/async/deadline.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace tovrel::grpc_layer {

// Built (and its background thread started) on first use; never destroyed, since calls may
// still be in flight when the process exits.
::grpc::CompletionQueue& client_completion_queue();

// How long a queue a caller gave back stays free before the background thread takes it.
inline constexpr std::chrono::milliseconds caller_lease{10};

// A thread that blocks until its own work is done, driving the queue meanwhile.
class QueueCaller {
 public:
  // Runs what is ready for this caller; true once its wait is over. Called on its thread.
  virtual bool finished() = 0;
  // Blocks until `wake` or `until`. Called on its thread, while another thread drives.
  virtual void wait_until(async::Deadline until) = 0;
  // Called from the driving thread: the queue is free. Must not block; a wake before the wait
  // must end the next wait at once.
  virtual void wake() = 0;

 protected:
  ~QueueCaller() = default;
};

// Drives the client queue on this thread (or waits for it to be free) until `caller.finished()`
// or `until`. Without a queue (its thread could not start) no call can be waiting on it: only
// the caller's own work runs.
void drive_client_queue(QueueCaller& caller, async::Deadline until);

// The same for a thread running an operation on an io_context of its own (see
// `async::block_on_this_thread`): runs `context` and the queue until `context` runs out of
// work (the operation ended) or `until`.
void run_driving_client_queue(asio::io_context& context, async::Deadline until);

// Any thread, after posting to the context of a caller that may be driving the queue (work
// handed back from another thread): ends the driver's current wait in gRPC so it runs its
// context. Does nothing while no caller drives.
void wake_client_queue_caller();

// On a thread that drives the queue, as it hands work to a thread that will call
// `wake_client_queue_caller` when done: a hand-back that usually comes soon is then polled for
// instead of slept for.
void expect_client_queue_hand_back();

}  // namespace tovrel::grpc_layer
