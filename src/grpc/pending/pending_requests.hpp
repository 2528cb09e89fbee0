// The requests of one Join stream still waiting for their response. Sender tasks register a
// one-shot reply slot under the request identifier before sending; the stream's single reader
// task delivers each response to its slot, or ends every slot at once when the stream fails
// (each gets a copy of the failure) or ends cleanly (each sees its slot closed). Once ended,
// the table refuses new registrations for good. Any number of threads and tasks may use one
// table through copies of its handle; one mutex, held only for a map operation and the
// non-blocking hand-over of a reply.
//
// `Traits` fixes the stream: `Response` and `Failure` types, `request_id(const Response&)`
// and `kind_name(const Response&)`, and the `log_target` and `discard_message` of the
// warning for a response nobody waits for.
#pragma once

#include "base/log.hpp"
#include "runtime/async/oneshot.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tovrel::grpc_layer {

// Registering on a table whose stream has ended.
struct PendingRequestsClosed {
  std::string to_string() const { return "the request stream has ended"; }
  friend bool operator==(PendingRequestsClosed, PendingRequestsClosed) { return true; }
};

template <typename Traits>
class PendingRequests {
 public:
  using Response = typename Traits::Response;
  using Failure = typename Traits::Failure;
  // What a waiting request receives: its response, or the failure that ended the stream.
  // The receiving side reads a closed slot (`async::WaitError::Kind::closed`) when the stream
  // ended cleanly, the slot was replaced, or the request was withdrawn.
  using Reply = std::expected<Response, Failure>;
  using ReplySender = async::OneshotSender<Reply>;
  using ReplyReceiver = async::OneshotReceiver<Reply>;
  struct StreamEnd {};
  using StreamEvent = std::variant<Response, Failure, StreamEnd>;

  PendingRequests() : state_(std::make_shared<State>()) {}

  // Registers `slot` under `request_id`, replacing (and closing) any slot already there.
  std::expected<void, PendingRequestsClosed> register_request(std::string_view request_id, ReplySender slot) const {
    ReplySender replaced;  // dropped outside the lock: its waiter sees the slot closed
    std::lock_guard lock(state_->mutex);
    if (!state_->slots) return std::unexpected(PendingRequestsClosed{});
    auto found = state_->slots->find(request_id);
    if (found != state_->slots->end()) {
      replaced = std::exchange(found->second, std::move(slot));
    } else {
      state_->slots->emplace(std::string(request_id), std::move(slot));
    }
    return {};
  }

  // Makes the reply slot and registers it: the usual way to send a request.
  std::expected<ReplyReceiver, PendingRequestsClosed> expect(std::string_view request_id) const {
    auto [sender, receiver] = async::make_oneshot<Reply>();
    auto registered = register_request(request_id, std::move(sender));
    if (!registered) return std::unexpected(registered.error());
    return std::move(receiver);
  }

  // Like `expect`, but an identifier that is still waiting is refused instead of replaced:
  // its waiter keeps its slot, and the new request must not be sent.
  enum class Refusal { closed, in_flight };
  std::expected<ReplyReceiver, Refusal> expect_unique(std::string_view request_id) const {
    auto [sender, receiver] = async::make_oneshot<Reply>();
    std::lock_guard lock(state_->mutex);
    if (!state_->slots) return std::unexpected(Refusal::closed);
    if (state_->slots->contains(request_id)) return std::unexpected(Refusal::in_flight);
    state_->slots->emplace(std::string(request_id), std::move(sender));
    return std::move(receiver);
  }

  // Removes and closes the slot under `request_id`, if any (the request could not be sent).
  void withdraw(std::string_view request_id) const {
    ReplySender removed;
    std::lock_guard lock(state_->mutex);
    if (!state_->slots) return;
    auto found = state_->slots->find(request_id);
    if (found == state_->slots->end()) return;
    removed = std::move(found->second);
    state_->slots->erase(found);
  }

  void deliver(StreamEvent event) const {
    std::visit(
        [this](auto&& item) {
          using Item = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<Item, Response>) {
            deliver_response(std::move(item));
          } else if constexpr (std::is_same_v<Item, Failure>) {
            deliver_failure(item);
          } else {
            deliver_end();
          }
        },
        std::move(event));
  }

  // Hands the response to the request waiting under its identifier. A response nobody waits
  // for (abandoned, duplicate, or after the end) is logged once at warning level and dropped.
  void deliver_response(Response response) const {
    ReplySender slot;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->slots) {
        auto found = state_->slots->find(Traits::request_id(response));
        if (found != state_->slots->end()) {
          slot = std::move(found->second);
          state_->slots->erase(found);
        }
      }
    }
    if (!slot) {
      TOVREL_WARN(Traits::log_target, Traits::discard_message,
                  log::field("request_id", log::escape_for_log(Traits::request_id(response))),
                  log::field("response_kind", Traits::kind_name(response)));
      return;
    }
    // A waiter that has already gone simply never sees it.
    (void)slot.send(Reply(std::move(response)));
  }

  // The stream failed: every waiting request gets its own copy of `failure`; the table closes.
  void deliver_failure(const Failure& failure) const {
    for (auto& [request_id, slot] : close_table()) (void)slot.send(Reply(std::unexpect, failure));
  }

  // The stream ended cleanly: every waiting request sees its slot closed; the table closes.
  void deliver_end() const { close_table(); }

  // Whether both handles are copies of one table.
  bool same_table(const PendingRequests& other) const { return state_ == other.state_; }

  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->slots.has_value();
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->slots ? state_->slots->size() : 0;
  }

 private:
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Slots = std::unordered_map<std::string, ReplySender, TransparentHash, std::equal_to<>>;

  struct State {
    std::mutex mutex;
    std::optional<Slots> slots{std::in_place};  // absent once the stream has ended
  };

  Slots close_table() const {
    Slots taken;
    std::lock_guard lock(state_->mutex);
    if (state_->slots) taken = std::move(*state_->slots);
    state_->slots.reset();
    return taken;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::grpc_layer
