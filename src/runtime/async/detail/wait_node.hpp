// One parked wait of an async primitive, and `suspend`, the single place where a coroutine
// parks on one. A node is resumed at most once, by whoever wins `try_claim`: the primitive
// (with the result), the deadline timer, a cancellation signal, or context shutdown. The
// result is posted to the waiter's own executor, never run on the resuming thread, unless
// the waiter asked for the sender's thread (`resume_inline`) and the primitive's own
// hand-over resumes it.
#pragma once

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/async/executor_target.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/detail/waiter_registry.hpp"
#include "runtime/async/wait_error.hpp"

namespace tovrel::async::detail {

template <typename Result, typename Payload = std::monostate>
class WaitNode final : public WaitNodeBase {
 public:
  // Builds the result a wait ends with when it is interrupted rather than answered; it may
  // take the payload back out (a bounded send returns its unsent value).
  using Interrupt = Result (*)(WaitError::Kind, Payload&);

  WaitNode(Payload payload, Interrupt interrupt, std::shared_ptr<RegistryCore> registry)
      : payload(std::move(payload)), interrupt_(interrupt), registry_(std::move(registry)) {}

  // Set by the parking side before the node is published; afterwards touched only by the
  // claim winner.
  Payload payload;

  // Installs the completion handler. A result that arrived first (a claim can win before the
  // handler is installed) is delivered at once.
  template <typename Handler>
  void arm(Handler handler, const std::shared_ptr<WaitNode>& self) {
    auto executor = asio::get_associated_executor(handler);
    // Only a plain io_context's coroutine may run on another thread: a strand's exclusion
    // holds only for work the strand itself runs.
    asio::io_context* inline_context = nullptr;
    if (resume_inline) {
      if (const auto* plain = executor_target<asio::io_context::executor_type>(executor)) {
        inline_context = &plain->context();
      }
    }
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    Resume deliver = [handler = std::move(handler), work = std::move(work), inline_context](
                         Result result, bool from_sender) mutable {
      // A stopped loop runs nothing more of its coroutines, and neither does this.
      if (from_sender && inline_context != nullptr && !inline_context->stopped()) {
        std::move(handler)(std::move(result));
        return;
      }
      asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    registry_->add(self);
    std::optional<Result> early;
    {
      std::lock_guard lock(mutex_);
      if (early_) {
        early = std::move(early_);
        early_.reset();
      } else {
        resume_ = std::move(deliver);
      }
    }
    if (early) {
      registry_->remove(this);
      deliver(std::move(*early), false);  // never from inside the wait's own initiation
    }
  }

  // Set by the parking side before `arm`: a sender's `resume_from_sender` may then run the
  // waiter's coroutine right on the sender's thread, up to its next suspension.
  bool resume_inline = false;

  // Only the claim winner calls these.
  void resume(Result result) { resume_with(std::move(result), false); }
  // The primitive's own hand-over (a value sent), as opposed to an interruption.
  void resume_from_sender(Result result) { resume_with(std::move(result), true); }
  void resume_with(Result result, bool from_sender) {
    Resume deliver;
    {
      std::lock_guard lock(mutex_);
      if (!resume_) {
        early_.emplace(std::move(result));
        return;
      }
      deliver = std::move(resume_);
      resume_ = nullptr;
    }
    // The context is alive here: `deliver` holds work on it, so it has not stopped. Posting,
    // then dropping that work (the drop may be what stops the context, inside asio, on this
    // thread), must both finish before the owner may destroy the context, or this thread
    // writes into freed memory: often the next blocking call's context, which then stands
    // stopped with its operation parked for good. So the owner is let go last.
    std::shared_ptr<void> owner = registry_->remove(this);
    deliver(std::move(result), from_sender);
    deliver = nullptr;
  }
  void interrupt(WaitError::Kind kind) { resume(interrupted_result(kind)); }
  Result interrupted_result(WaitError::Kind kind) { return interrupt_(kind, payload); }

  void abandon() noexcept override {
    Resume dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(resume_);
    resume_ = nullptr;
  }

 private:
  using Resume = std::move_only_function<void(Result, bool)>;

  std::mutex mutex_;
  Resume resume_;
  std::optional<Result> early_;
  Interrupt interrupt_;
  std::shared_ptr<RegistryCore> registry_;
};

// Parked waits in arrival order. Waits that ended elsewhere (deadline, cancellation) stay
// queued until met at the head or swept; a sweep runs when the queue has doubled since the
// last one, so abandoned waits cost amortised O(1) each however many pile up. Callers lock.
template <typename Node>
class WaitQueue {
 public:
  void push(std::shared_ptr<Node> node) {
    if (queue_.size() >= sweep_at_) {
      std::erase_if(queue_, [](const auto& queued) { return queued->claimed(); });
      sweep_at_ = std::max<std::size_t>(minimum_sweep, queue_.size() * 2);
    }
    queue_.push_back(std::move(node));
  }
  // The oldest wait that can still be answered (dropping ended ones before it), or null.
  Node* live_front() {
    while (!queue_.empty() && queue_.front()->claimed()) queue_.pop_front();
    return queue_.empty() ? nullptr : queue_.front().get();
  }
  std::shared_ptr<Node> pop_front() {
    if (queue_.empty()) return nullptr;
    auto node = std::move(queue_.front());
    queue_.pop_front();
    return node;
  }
  std::deque<std::shared_ptr<Node>> take_all() {
    sweep_at_ = minimum_sweep;
    return std::exchange(queue_, {});
  }
  bool empty() const { return queue_.empty(); }

 private:
  static constexpr std::size_t minimum_sweep = 16;
  std::deque<std::shared_ptr<Node>> queue_;
  std::size_t sweep_at_ = minimum_sweep;
};

// The registry of the calling coroutine's execution context.
inline asio::awaitable<std::shared_ptr<RegistryCore>> current_registry() {
  auto executor = co_await asio::this_coro::executor;
  co_return registry_for(asio::query(executor, asio::execution::context));
}

template <typename Node>
struct CancelWait {
  std::weak_ptr<Node> node;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto held = node.lock(); held && held->try_claim()) held->interrupt(WaitError::Kind::cancelled);
  }
};

struct WaitOptions {
  std::optional<Deadline> deadline;
  bool cancellable = true;
  // The sender's thread resumes the waiter (see WaitNode::resume_inline).
  bool resume_inline = false;
};

// Parks the calling coroutine on `node` until someone claims it. `enqueue(node)` runs last,
// under no lock of ours; it must, under the primitive's own lock, either claim the node and
// resume it (the condition already holds) or publish it where the primitive will find it.
// Nothing of the coroutine frame is touched after the handler is armed: from then on the
// coroutine may resume on another thread at any moment.
template <typename Result, typename Payload, typename Enqueue>
asio::awaitable<Result> suspend(std::shared_ptr<WaitNode<Result, Payload>> node, Enqueue enqueue, WaitOptions options) {
  using Node = WaitNode<Result, Payload>;
  if (options.cancellable) {
    // A coroutine already cancelled would otherwise throw from the initiation below.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      if (node->try_claim()) co_return node->interrupted_result(WaitError::Kind::cancelled);
    }
  }
  std::optional<asio::steady_timer> timer;
  if (options.deadline) timer.emplace(co_await asio::this_coro::executor, *options.deadline);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, std::shared_ptr<Node> node, Enqueue enqueue, asio::steady_timer* timer, bool cancellable,
         bool resume_inline) {
        if (cancellable) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<CancelWait<Node>>(CancelWait<Node>{node});
        }
        if (timer) {
          timer->async_wait([weak = std::weak_ptr<Node>(node)](const std::error_code& error) {
            if (error) return;
            if (auto held = weak.lock(); held && held->try_claim()) held->interrupt(WaitError::Kind::timed_out);
          });
        }
        node->resume_inline = resume_inline;
        node->arm(std::move(handler), node);
        enqueue(node);
      },
      asio::use_awaitable, node, std::move(enqueue), timer ? &*timer : nullptr, options.cancellable,
      options.resume_inline);
}

}  // namespace tovrel::async::detail
