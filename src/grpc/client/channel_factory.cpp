#include "grpc/client/channel_factory.hpp"

#include "grpc/stream/stream.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "grpc/client/listener_probe.hpp"
#include "grpc/client/tcp_keepalive.hpp"
#include "grpc/transport/transport.hpp"
#include "runtime/async/event_loop.hpp"

namespace tovrel::grpc_layer {
namespace {

std::expected<void, std::string> check_port(std::string_view uri, std::string_view port) {
  if (port.empty()) return std::unexpected(fmt::format("invalid URI '{}': missing port", uri));
  if (port.size() > 5) return std::unexpected(fmt::format("invalid URI '{}': invalid port '{}'", uri, port));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(fmt::format("invalid URI '{}': invalid port '{}'", uri, port));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::unexpected(fmt::format("invalid URI '{}': invalid port '{}'", uri, port));
  return {};
}

// The channel's own deleter carries its target, so a connect that sees an attempt fail can
// ask whether anything listens there at all.
struct TargetedChannel {
  std::shared_ptr<::grpc::Channel> owner;
  ChannelTarget target;
  void operator()(::grpc::Channel*) noexcept { owner.reset(); }
};

std::optional<ChannelTarget> target_of(const std::shared_ptr<::grpc::Channel>& channel) {
  if (const auto* targeted = std::get_deleter<TargetedChannel>(channel)) return targeted->target;
  return std::nullopt;
}

constexpr std::chrono::milliseconds attempt_overlap{250};

// After an attempt fails against something that listens (a server dropping connections under
// a storm, or a peer that is no gRPC server at all) the channel tries again this early, and
// connect waits for a success this long after that first failure: a few attempts, then the
// last one's error. A wrong port fails in about a second instead of the whole time-out.
constexpr std::chrono::milliseconds first_retry_pause{200};
constexpr std::chrono::milliseconds retry_window{1000};

std::string no_server_text() { return "connection failed: no server answered at the address"; }

// What the channel's last attempt saw, as gRPC words it ("failed to connect to all addresses;
// last error: ..."). A call that may not wait for a connection fails at once with it while
// the channel is in failure; the empty request never leaves the process then. (Between attempts
// the channel may hold the call for the next one: that wait is kept short.)
std::string last_attempt_text(const std::shared_ptr<::grpc::Channel>& channel) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  ::grpc::CompletionQueue queue;
  ::grpc::Slice empty("", 0);
  const ::grpc::ByteBuffer request(&empty, 1);
  auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request, &queue);
  call->StartCall();
  ::grpc::ByteBuffer reply;
  ::grpc::Status status;
  call->Finish(&reply, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok) && tag != &status) {
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (status.error_code() != ::grpc::StatusCode::UNAVAILABLE || status.error_message().empty()) return no_server_text();
  return status.error_message();
}

// The decisions both connect waits share, on the failed attempts they see.
class ConnectCourse {
 public:
  ConnectCourse(std::optional<ChannelTarget> target, std::chrono::milliseconds timeout,
                std::shared_ptr<ConnectAttempts> attempts = nullptr)
      : target_(std::move(target)),
        timeout_(timeout),
        deadline_(std::chrono::system_clock::now() + timeout),
        attempts_(std::move(attempts)) {}

  // After a failed attempt: the error to end with, or nothing to wait for the next attempt.
  // Nothing listening (refused, no socket file, a name that does not resolve) ends at once.
  // May block on a short probe of the address, and on reading the attempt's error when the
  // caller keeps `attempts` (every failed attempt's, so a caller whose own time-out comes
  // first still has it).
  std::optional<std::string> after_failed_attempt(const std::shared_ptr<::grpc::Channel>& channel) {
    failed_ = true;
    const auto now = std::chrono::system_clock::now();
    bool ends = false;
    if (!retry_end_) {
      ends = !target_ || nothing_listens_at(*target_);
      if (!ends) retry_end_ = std::min(now + retry_window, deadline_);
    }
    ends = ends || now >= *retry_end_;
    if (!ends && !attempts_) return std::nullopt;
    std::string text = last_attempt_text(channel);
    if (attempts_) attempts_->failed(text);
    if (ends) return text;
    return std::nullopt;
  }

  void connected() const {
    if (attempts_) attempts_->connected();
  }

  // The wait for a state change ran out: the last attempt's error once one failed.
  std::string ran_out(const std::shared_ptr<::grpc::Channel>& channel) const {
    if (failed_) return last_attempt_text(channel);
    return fmt::format("connection timed out after {} ms", timeout_.count());
  }

  bool any_failed() const { return failed_; }
  std::chrono::system_clock::time_point wait_until() const { return retry_end_.value_or(deadline_); }
  bool expired() const { return std::chrono::system_clock::now() >= wait_until(); }

 private:
  std::optional<ChannelTarget> target_;
  std::chrono::milliseconds timeout_;
  std::chrono::system_clock::time_point deadline_;
  std::optional<std::chrono::system_clock::time_point> retry_end_;
  std::shared_ptr<ConnectAttempts> attempts_;
  bool failed_ = false;
};

}  // namespace

void ConnectAttempts::failed(std::string text) {
  std::lock_guard lock(mutex_);
  last_failure_ = std::move(text);
}

void ConnectAttempts::connected() {
  std::lock_guard lock(mutex_);
  last_failure_.reset();
}

std::optional<std::string> ConnectAttempts::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

std::expected<ChannelTarget, std::string> tcp_channel_target(std::string_view uri) {
  constexpr std::string_view scheme = "http://";
  if (!uri.starts_with(scheme)) {
    return std::unexpected(fmt::format("invalid URI '{}': only http:// is dialled over TCP", uri));
  }
  std::string_view authority = uri.substr(scheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find_first_of("/?#@ ") != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid URI '{}': only host and port may follow the scheme", uri));
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return std::unexpected(fmt::format("invalid URI '{}': invalid IPv6 host", uri));
    }
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("invalid URI '{}': missing port", uri));
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) {
      return std::unexpected(fmt::format("invalid URI '{}': an IPv6 host needs brackets", uri));
    }
  }
  if (host.empty() || host == "[]") return std::unexpected(fmt::format("invalid URI '{}': missing host", uri));
  if (auto valid = check_port(uri, port); !valid) return std::unexpected(valid.error());
  return ChannelTarget{fmt::format("dns:///{}:{}", host, port), std::nullopt};
}

ChannelTarget unix_channel_target(std::string_view socket_path) {
  if (socket_path.starts_with('@')) {
    return ChannelTarget{fmt::format("unix-abstract:{}", socket_path.substr(1)), "[::]:50051"};
  }
  return ChannelTarget{fmt::format("unix:{}", socket_path), "[::]:50051"};
}

std::shared_ptr<::grpc::Channel> make_channel(const ChannelTarget& target, const MessageLimits& limits,
                                              std::optional<std::chrono::milliseconds> attempt_limit) {
  keep_grpc_running();
  ::grpc::ChannelArguments arguments;
  const std::uint64_t largest = limits.decoding_limit();
  arguments.SetMaxReceiveMessageSize(largest > static_cast<std::uint64_t>(INT_MAX / 2)
                                         ? INT_MAX
                                         : static_cast<int>(largest * 2));
  arguments.SetMaxSendMessageSize(-1);
  // Environment variables such as http_proxy must never reroute a session link.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each client gets its own connection instead of one shared by every channel to the
  // same target, so one client's traffic or failure never stalls another's.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                   static_cast<int>(std::chrono::milliseconds(keepalive_ping_interval).count()));
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                   static_cast<int>(std::chrono::milliseconds(keepalive_ping_timeout).count()));
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the client stops pinging an idle connection after two pings.
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  set_tcp_keepalive(arguments);
  if (target.authority) arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, *target.authority);
  // gRPC reads its minimum connect time-out from this argument. Without it an attempt runs up
  // to 20 s, outliving both the connect time-out and a caller that gave up (and dropping the
  // channel does not end it): its socket would stay open all that time. The attempt outlasts
  // a connect that waits as long by a little, so that connect gives up and drops the channel
  // first; an attempt failing first would make gRPC start another that nobody waits for.
  const auto limit = std::clamp<std::chrono::milliseconds::rep>(
      (attempt_limit.value_or(std::chrono::milliseconds(channel_connect_timeout)) + attempt_overlap).count(), 1,
      INT_MAX);
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(limit));
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(first_retry_pause.count()));
  auto channel = ::grpc::CreateCustomChannel(target.grpc_target, ::grpc::InsecureChannelCredentials(), arguments);
  ::grpc::Channel* raw = channel.get();
  return std::shared_ptr<::grpc::Channel>(raw, TargetedChannel{std::move(channel), target});
}

std::expected<void, std::string> connect_channel_blocking(const std::shared_ptr<::grpc::Channel>& channel,
                                                          std::chrono::milliseconds timeout) {
  ConnectCourse course(target_of(channel), timeout);
  auto state = channel->GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        if (auto failed = course.after_failed_attempt(channel)) return std::unexpected(std::move(*failed));
        break;
      case GRPC_CHANNEL_SHUTDOWN:
        return std::unexpected(std::string("channel shut down"));
      case GRPC_CHANNEL_IDLE:
        state = channel->GetState(true);
        if (state != GRPC_CHANNEL_IDLE) continue;
        break;
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    if (!channel->WaitForStateChange(state, course.wait_until())) {
      if (channel->GetState(false) == GRPC_CHANNEL_READY) return {};
      return std::unexpected(course.ran_out(channel));
    }
    state = channel->GetState(true);
  }
}

namespace {

using ConnectOutcome = std::expected<void, std::string>;

// Connect waits ride on the client completion queue, drained by its one thread for the whole
// process: a wait costs a queue entry, never a thread, so a connect whose caller gave up (and
// which runs on to its own deadline) delays no other connect, and no extra thread waits on a
// queue to take the sockets' events from the calls' own.
class ConnectWatches {
 public:
  using Done = std::move_only_function<void(ConnectOutcome)>;

  static ConnectWatches& instance() {
    static auto* watches = new ConnectWatches();  // never destroyed: waits may be armed at exit
    return *watches;
  }

  void watch(std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds timeout,
             std::shared_ptr<ConnectAttempts> attempts, Done done) {
    auto watch = std::make_unique<Watch>(ConnectCourse(target_of(channel), timeout, std::move(attempts)));
    watch->complete = &ConnectWatches::changed;
    watch->done = std::move(done);
    const auto state = channel->GetState(/*try_to_connect=*/true);
    watch->channel = std::move(channel);
    step(std::move(watch), state);
  }

 private:
  struct Watch : CompletionTag {
    explicit Watch(ConnectCourse course) : course(std::move(course)) {}
    std::shared_ptr<::grpc::Channel> channel;
    ConnectCourse course;
    Done done;
  };

  static void changed(CompletionTag* tag, bool ok) {
    std::unique_ptr<Watch> watch(static_cast<Watch*>(tag));
    if (!ok) {
      ran_out(std::move(watch));
      return;
    }
    const auto state = watch->channel->GetState(true);
    instance().step(std::move(watch), state);
  }

  // The same reading of the states as connect_channel_blocking: finished, or armed again.
  void step(std::unique_ptr<Watch> watch, grpc_connectivity_state state) {
    for (;;) {
      switch (state) {
        case GRPC_CHANNEL_READY:
          return finish(std::move(watch), {});
        case GRPC_CHANNEL_TRANSIENT_FAILURE:
          return after_failed_attempt(std::move(watch));
        case GRPC_CHANNEL_SHUTDOWN:
          return finish(std::move(watch), std::unexpected(std::string("channel shut down")));
        case GRPC_CHANNEL_IDLE:
          state = watch->channel->GetState(true);
          if (state != GRPC_CHANNEL_IDLE) continue;
          break;
        case GRPC_CHANNEL_CONNECTING:
          break;
      }
      break;
    }
    arm(std::move(watch), state);
  }

  static void arm(std::unique_ptr<Watch> watch, grpc_connectivity_state state) {
    if (watch->course.expired()) return ran_out(std::move(watch));
    Watch* armed = watch.release();  // owned by the queue's thread until its event
    armed->channel->NotifyOnStateChange(state, armed->course.wait_until(), &client_completion_queue(), armed);
  }

  // The probe and the reading of the last attempt's error may wait, so they run on a thread
  // of their own, never on the queue's.
  static void after_failed_attempt(std::unique_ptr<Watch> watch) {
    off_the_queue(std::move(watch), [](std::unique_ptr<Watch> owned) {
      if (auto failed = owned->course.after_failed_attempt(owned->channel)) {
        return finish(std::move(owned), std::unexpected(std::move(*failed)));
      }
      arm(std::move(owned), GRPC_CHANNEL_TRANSIENT_FAILURE);
    });
  }

  static void ran_out(std::unique_ptr<Watch> watch) {
    if (!watch->course.any_failed() && watch->channel->GetState(false) != GRPC_CHANNEL_READY) {
      std::string text = watch->course.ran_out(watch->channel);
      return finish(std::move(watch), std::unexpected(std::move(text)));
    }
    off_the_queue(std::move(watch), [](std::unique_ptr<Watch> owned) {
      if (owned->channel->GetState(false) == GRPC_CHANNEL_READY) return finish(std::move(owned), {});
      std::string text = owned->course.ran_out(owned->channel);
      finish(std::move(owned), std::unexpected(std::move(text)));
    });
  }

  template <typename Then>
  static void off_the_queue(std::unique_ptr<Watch> watch, Then then) {
    Watch* moved = watch.release();
    try {
      std::thread([moved, then] { then(std::unique_ptr<Watch>(moved)); }).detach();
    } catch (const std::system_error&) {
      finish(std::unique_ptr<Watch>(moved), std::unexpected(no_server_text()));
    }
  }

  static void finish(std::unique_ptr<Watch> watch, ConnectOutcome outcome) {
    if (outcome) watch->course.connected();
    auto done = std::move(watch->done);
    done(std::move(outcome));
  }
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> connect_channel(std::shared_ptr<::grpc::Channel> channel,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::shared_ptr<ConnectAttempts> attempts) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ConnectOutcome)>(
      [&channel, timeout, &attempts](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        ConnectWatches::instance().watch(
            std::move(channel), timeout, std::move(attempts),
            [handler = std::move(handler), executor](ConnectOutcome outcome) mutable {
              asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
              });
            });
      },
      asio::use_awaitable);
}

}  // namespace tovrel::grpc_layer
