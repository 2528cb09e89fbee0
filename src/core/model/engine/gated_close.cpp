// Awaitables are made before their co_await: g++ 12 may destroy the temporaries of a co_await
// expression twice.
#include "core/model/engine/gated_close.hpp"

#include "runtime/async/with_timeout.hpp"

namespace tovrel::model {
namespace {

// Takes the gate's lock first, so the close queues behind any running call. Next, if calls run
// beside the gate, it takes every entry. Only then does it claim the right to run the hook.
asio::awaitable<ModelResult<void>> close_steps(std::shared_ptr<void> keep, const async::AsyncMutex& lock,
                                               ServedModel& model, std::shared_ptr<CloseAbandon> abandon,
                                               const CallsBesideGate* beside) {
  auto locking = lock.lock();
  auto guard = co_await std::move(locking);
  if (beside != nullptr) {
    auto waiting = beside->close_all();
    auto all = co_await std::move(waiting);
    if (!all) co_return std::unexpected(CoreError::internal("model close failed: " + all.error().to_string()));
    all->forget();  // kept out for good: nothing enters after the close
  }
  // Claiming after both waits is what lets a time-out or abandon during either wait stop the hook:
  // `claim` then fails, and the returning guard gives the lock back without the model having been
  // touched.
  if (!abandon->claim()) co_return std::unexpected(CoreError::internal("model close abandoned"));
  auto closing = model.on_close();
  auto closed = co_await std::move(closing);
  (void)keep;
  co_return closed;
}

}  // namespace

asio::awaitable<ModelResult<void>> close_behind_gate(std::shared_ptr<void> keep, const async::AsyncMutex& lock,
                                                     ServedModel& model, std::optional<async::Duration> close_timeout,
                                                     std::shared_ptr<CloseAbandon> abandon,
                                                     const CallsBesideGate* beside) {
  // A caller without an abandon handle still gets one here, so the failure path below can mark the
  // close as given up.
  if (!abandon) abandon = std::make_shared<CloseAbandon>();
  auto steps = close_steps(std::move(keep), lock, model, abandon, beside);
  auto bounded = async::with_timeout(std::move(steps), close_timeout);
  auto outcome = co_await std::move(bounded);
  if (!outcome) {
    // Marks every failed wait as abandoned. If the steps are still waiting, their later `claim`
    // fails; if the hook had already been claimed, this call changes nothing.
    abandon->abandon();
    // Only a real time-out with a configured duration maps to a time-out error; any other wait
    // failure becomes an internal error carrying its text.
    if (outcome.error() == async::WaitError::Kind::timed_out && close_timeout) {
      co_return std::unexpected(
          CoreError::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(*close_timeout), "model close"));
    }
    co_return std::unexpected(CoreError::internal("model close failed: " + outcome.error().to_string()));
  }
  co_return std::move(*outcome);
}

}  // namespace tovrel::model
