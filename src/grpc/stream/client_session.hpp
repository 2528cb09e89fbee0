// `ClientSession<Traits>`: the client end of one Join stream, shared by the environment and the
// model clients. It opens the stream on the stream core; the thread that drives the client
// queue decodes each reply and hands it to the request waiting under its id (`PendingRequests`),
// and the stream's end reaches every request still waiting. A round trip registers its id
// before it sends (so no reply can come early), writes on the calling thread and waits only for
// its own reply. What stays with each service: its log lines and texts for each way a round
// trip fails, and what the stream's end tells the waiters (`EndPolicy`).
// Copies share one stream and one table; releasing the last copy ends the writes. Any thread.
// A stream the server ended before any reply, with an error, was refused: the refusal is kept,
// so a round trip that comes too late to be answered by it still learns why (`refusal`).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "grpc/errors/grpc_error.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/pending/pending_requests.hpp"
#include "grpc/stream/client_stream_core.hpp"
#include "grpc/transport/transport.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::grpc_layer {

// Why a round trip ends without its reply.
struct RoundTripFailure {
  enum class Kind {
    in_flight,      // its id still waits (`refuse_in_flight` only); nothing was sent
    ended,          // the stream had ended before the request could register; nothing was sent
    refused,        // the request itself cannot go (over the size limit): `error`; the stream ends
    send_failed,    // the stream could no longer send; it has ended by the time this returns
    closed,         // the stream ended cleanly while the request waited
    stream_failed,  // the stream's end reached the request with a failure: `error`
    timed_out,      // the deadline came first, after `waited`; the id stays taken until its
                    // reply comes (then dropped) or the stream ends
    cancelled,      // the caller was cancelled: before the send (nothing was sent), or while
                    // waiting (the id stays taken, as for `timed_out`)
  };
  Kind kind;
  std::optional<GrpcError> error;
  async::Duration waited{};
};

struct RoundTripOptions {
  std::optional<async::Deadline> deadline;
  // An id that still waits is refused (`in_flight`) instead of replaced (its waiter then sees
  // its slot closed).
  bool refuse_in_flight = false;
};

template <typename Traits>
class ClientSession {
 public:
  using Response = typename Traits::Response;
  using Pending = PendingRequests<Traits>;
  using Reply = std::expected<Response, RoundTripFailure>;
  // Runs once, on the driving thread, when the stream has ended (`answered`: some reply came
  // before), with the table still open: logs the end and says what each waiting request gets,
  // a failure, or nothing (each sees its slot closed).
  using EndPolicy = std::move_only_function<std::optional<GrpcError>(const ::grpc::Status& status, bool answered,
                                                                      const Pending& pending)>;

  // Starts the call now, without waiting for the server's headers (the first request goes out
  // with the call's start). Fails at once only as `ClientStreamCore::open` does.
  static std::expected<ClientSession, ::grpc::Status> open(std::shared_ptr<::grpc::Channel> channel,
                                                           std::string method, const CallMetadata& metadata,
                                                           MessageLimits limits, EndPolicy end_policy) {
    Pending pending;
    auto refusal = std::make_shared<Refusal>();
    ClientStreamHandlers handlers;
    handlers.on_message = [pending](wire::SharedBytes body) -> std::optional<::grpc::Status> {
      auto response = decode_message<Response>(body);
      // A reply we cannot read ends the call: nothing later on it can be trusted.
      if (!response) return std::move(response.error());
      pending.deliver_response(std::move(*response));
      return std::nullopt;
    };
    handlers.on_end = [pending, refusal, end_policy = std::move(end_policy)](::grpc::Status status,
                                                                            bool answered) mutable {
      // Kept before the policy runs and before the table closes: whoever then finds the table
      // closed, or the stream forgotten, finds the refusal too.
      if (!status.ok() && !answered) refusal->set(grpc_error_from_status(status));
      auto failure = end_policy(status, answered, pending);
      if (failure) {
        pending.deliver_failure(*failure);
      } else {
        pending.deliver_end();
      }
    };
    auto stream = ClientStreamCore::open(std::move(channel), std::move(method), metadata, limits, std::move(handlers));
    if (!stream) return std::unexpected(std::move(stream.error()));
    return ClientSession(std::move(*stream), std::move(pending), std::move(refusal));
  }

  // A session with no stream, as if it had ended at once (awaitable results must have a
  // default): every round trip on it fails as `ended`.
  ClientSession() : refusal_(std::make_shared<Refusal>()) {}

  // Sends `body`, the encoded request whose id is `request_id`, and waits for the reply with
  // that id, whatever its content.
  asio::awaitable<Reply> round_trip(std::string request_id, ::grpc::ByteBuffer body,
                                    RoundTripOptions options = {}) const {
    return run_round_trip(*this, std::move(request_id), std::move(body), options);
  }

  // Ends the writes from this side and waits until the server has ended the call (its status
  // read) or `deadline` has passed, whichever comes first. A server that lets a session go
  // when its call ends has let it go when this returns. Returns at once on a stream that has
  // already ended, or while another `finish` on the same stream waits.
  asio::awaitable<void> finish(async::Deadline deadline) const { return run_finish(*this, deadline); }

  // The server's refusal, once the stream ended before any reply with an error.
  std::optional<GrpcError> refusal() const { return refusal_->get(); }
  const Pending& pending() const { return pending_; }
  const std::shared_ptr<ClientStreamCore>& stream() const { return stream_; }
  bool same_session(const Pending& pending) const { return pending_.same_table(pending); }

 private:
  class Refusal {
   public:
    void set(GrpcError error) {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
    }
    std::optional<GrpcError> get() const {
      std::lock_guard lock(mutex_);
      return error_;
    }

   private:
    mutable std::mutex mutex_;
    std::optional<GrpcError> error_;
  };

  ClientSession(std::shared_ptr<ClientStreamCore> stream, Pending pending, std::shared_ptr<Refusal> refusal)
      : stream_(std::move(stream)), pending_(std::move(pending)), refusal_(std::move(refusal)) {}

  static RoundTripFailure failure(RoundTripFailure::Kind kind, std::optional<GrpcError> error = std::nullopt) {
    return RoundTripFailure{kind, std::move(error), {}};
  }

  // An id no request carries: the slot under it learns of the stream's end like any waiting
  // request, and only a stray reply naming it could fill it (then it is registered again).
  static constexpr std::string_view end_watch_id = "\x01stream-end";

  static asio::awaitable<void> run_finish(ClientSession session, async::Deadline deadline) {
    if (!session.stream_) co_return;
    for (;;) {
      auto watch = session.pending_.expect_unique(end_watch_id);
      session.stream_->writes_done();
      // Ended already, or another finish watches for the end (calls on one session take turns,
      // so that one is not expected).
      if (!watch) co_return;
      auto receiving = watch->receive_until(deadline);
      auto outcome = co_await std::move(receiving);
      if (!outcome && outcome.error() == async::WaitError::Kind::timed_out) {
        session.pending_.withdraw(end_watch_id);
        co_return;
      }
      // A clean end closes the slot, a failure fills it with the failure: either way it ended.
      if (!outcome || !outcome->has_value()) co_return;
    }
  }

  // Static, with the session by value: the frame must not point into a caller's copy.
  static asio::awaitable<Reply> run_round_trip(ClientSession session, std::string request_id, ::grpc::ByteBuffer body,
                                               RoundTripOptions options) {
    using Kind = RoundTripFailure::Kind;
    if (!session.stream_) co_return std::unexpected(failure(Kind::ended));
    // A caller that gave up before the request went out sends nothing.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::unexpected(failure(Kind::cancelled));
    typename Pending::ReplyReceiver reply;
    if (options.refuse_in_flight) {
      auto registered = session.pending_.expect_unique(request_id);
      if (!registered) {
        co_return std::unexpected(
            failure(registered.error() == Pending::Refusal::in_flight ? Kind::in_flight : Kind::ended));
      }
      reply = std::move(*registered);
    } else {
      auto registered = session.pending_.expect(request_id);
      if (!registered) co_return std::unexpected(failure(Kind::ended));
      reply = std::move(*registered);
    }

    // Started on this thread: no task or thread stands between the caller and gRPC.
    auto sent = session.stream_->write(std::move(body));
    if (!sent) {
      if (sent.error().error_code() == ::grpc::StatusCode::OUT_OF_RANGE) {
        session.pending_.withdraw(request_id);
        co_return std::unexpected(failure(Kind::refused, grpc_error_from_status(sent.error())));
      }
      // A stream that can no longer send has ended or is about to, and its end closes the table
      // and so this slot: wait for it, so that a refusal it brings is known on return.
      auto ending = options.deadline ? reply.receive_until(*options.deadline) : reply.receive();
      (void)co_await std::move(ending);
      co_return std::unexpected(failure(Kind::send_failed));
    }

    const auto waiting_since = async::Clock::now();
    auto receiving = options.deadline ? reply.receive_until(*options.deadline) : reply.receive();
    auto outcome = co_await std::move(receiving);
    if (!outcome) {
      if (outcome.error() == async::WaitError::Kind::timed_out) {
        co_return std::unexpected(RoundTripFailure{Kind::timed_out, std::nullopt, async::Clock::now() - waiting_since});
      }
      if (outcome.error() == async::WaitError::Kind::cancelled) co_return std::unexpected(failure(Kind::cancelled));
      co_return std::unexpected(failure(Kind::closed));
    }
    if (!outcome->has_value()) co_return std::unexpected(failure(Kind::stream_failed, std::move(outcome->error())));
    co_return std::move(**outcome);
  }

  std::shared_ptr<ClientStreamCore> stream_;
  Pending pending_;
  std::shared_ptr<Refusal> refusal_;
};

}  // namespace tovrel::grpc_layer
