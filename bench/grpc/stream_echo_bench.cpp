// One bidirectional stream echoing messages, round trip by round trip: our stack (our
// listener, router and server call on the server's completion queue, the client stream core
// with the caller driving the client completion queue until its echo came) beside two floors in
// the same run: gRPC C++'s synchronous API, and its completion-queue API with the server's
// handler run on the thread in Next() and the client's caller driving its own queue (the
// fewest hand-offs gRPC allows). Over loopback TCP and a Unix socket, with 16-byte and 1 MiB
// messages. Reports messages/s, the p50 and p99 round trip in microseconds, and the context
// switches per round trip of the whole process (client and server both live in it).
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/client/client.hpp"
#include "grpc/server/server.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <mutex>
#include <optional>

namespace {

using namespace tovrel::grpc_layer;
using Clock = std::chrono::steady_clock;

// Values of the first benchmark argument; ArgNames labels it "unix", so TCP rows show as unix:0
// and Unix-socket rows as unix:1.
constexpr int tcp = 0;
constexpr int unix_socket = 1;
// The one method path that every server here routes and every client here calls.
constexpr const char* echo_path = "/bench.Echo/Join";

// The process id in the name keeps concurrent benchmark processes from binding the same socket
// file.
std::string socket_path(const char* kind) {
  return "/tmp/tovrel-bench-" + std::string(kind) + "-" + std::to_string(::getpid()) + ".sock";
}

::grpc::ByteBuffer payload(std::size_t size) {
  // Builds one buffer of `size` bytes of 0x5a, made once per row and reused by every round trip.
  return to_byte_buffer(tovrel::wire::SharedBytes::adopt(tovrel::wire::ByteVector(size, 0x5a)));
}

// Voluntary and involuntary context switches so far, summed over every thread of this process.
std::int64_t context_switches() {
  // Reads every thread's /proc status file; with the error_code overload, a missing /proc yields
  // an empty loop and a total of 0 instead of throwing. Only threads alive at the moment of
  // reading are counted.
  std::int64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        // stoll skips the spaces after the colon; both the voluntary and the involuntary counts
        // are added.
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Counts the context switches of the timed round trips only.
class SwitchCounter {
 public:
  void start() { started_ = context_switches(); }
  // The difference is taken around one batch only, so setup and reporting between batches are
  // excluded.
  void stop(std::int64_t round_trips) {
    switches_ += context_switches() - started_;
    round_trips_ += round_trips;
  }
  // Guards against dividing by zero when no batch ran; 512 switches over 256 round trips gives
  // 2.0.
  double per_round_trip() const { return round_trips_ == 0 ? 0 : static_cast<double>(switches_) / round_trips_; }

 private:
  std::int64_t started_ = 0;
  std::int64_t switches_ = 0;
  std::int64_t round_trips_ = 0;
};

// Sorts the latencies in place. p50 is element size/2; p99 is element min(size-1, size*99/100),
// e.g. 253 for 256 entries and 49 for 50.
void report(benchmark::State& state, std::vector<double>& latencies, std::size_t size,
            const SwitchCounter& switches) {
  state.counters["switches_per_rt"] = switches.per_round_trip();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each round trip moves `size` bytes each way, hence the factor 2.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}

// Runs an io_context on its own thread; the work guard keeps run() from returning while the loop
// has nothing queued.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
  // Dropping the guard and calling stop() makes run() return even with handlers still queued, so
  // the join cannot hang.
  ~Loop() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  asio::io_context& get() { return loop_; }

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Our server with one echo route, on its own event loop.
class OurServer {
 public:
  // The timer expires at time_point::max, so it never fires on its own; only the cancel in the
  // destructor ends wait_for_stop and with it serve().
  explicit OurServer(ListenAddress address) : stop_(loop_.get(), asio::steady_timer::time_point::max()) {
    ServiceRoutes routes;
    routes.name = "bench.Echo";
    routes.limits = MessageLimits::service();
    routes.methods.push_back(MethodRoute{
        echo_path, StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
          call->send_initial_metadata({});
          for (;;) {
            // As the environment service reads: continued on gRPC's thread.
            auto message = co_await call->read(ReadResumption::on_grpc_thread);
            if (!message || !message->has_value()) co_return;
            auto writing = call->write(to_byte_buffer(std::move(**message)));
            // Each write is awaited before the next read, so at most one write is outstanding at a
            // time.
            if (!co_await std::move(writing)) co_return;
          }
        })});
    // With TCP port 0 the system picks a free port; bound_address reports the actual one the
    // client must dial.
    auto listener = bind_listener(address);
    bound_ = *listener->bound_address();
    server_ = std::move(*GrpcServer::start(std::move(*listener), {routes}, loop_.get().get_executor()));
    // The future becomes ready once serve() returns after the stop timer is cancelled.
    serving_ = asio::co_spawn(loop_.get(), server_->serve(wait_for_stop()), asio::use_future);
  }
  ~OurServer() {
    // The cancel is posted so that it runs on the loop's own thread; waiting on the future keeps
    // the server and timer alive until serve() has finished. loop_ is declared first, so it is
    // destroyed after the members that use it.
    asio::post(loop_.get(), [this] { stop_.cancel(); });
    serving_.wait();
  }
  ChannelTarget target() const {
    if (const auto* address = std::get_if<TcpListenAddress>(&bound_.kind)) {
      return *tcp_channel_target("http://" + address->host + ":" + std::to_string(address->port));
    }
    return unix_channel_target(bound_.to_string());
  }

 private:
  asio::awaitable<void> wait_for_stop() {
    std::error_code ignored;
    co_await stop_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  Loop loop_;
  asio::steady_timer stop_;
  ListenAddress bound_;
  std::unique_ptr<GrpcServer> server_;
  std::future<std::expected<void, ListenerError>> serving_;
};

// The client side as our clients use it: the caller writes, then drives the client queue
// itself until the echo's completion (run on its own thread) hands it the echo.
class BlockingEcho final : public QueueCaller {
 public:
  explicit BlockingEcho(std::shared_ptr<::grpc::Channel> channel) {
    ClientStreamHandlers handlers;
    // Runs when the echo arrives: stores it under the lock, then wakes a caller waiting in
    // wait_until.
    handlers.on_message = [this](tovrel::wire::SharedBytes body) -> std::optional<::grpc::Status> {
      {
        std::lock_guard lock(mutex_);
        echoed_ = std::move(body);
      }
      ready_.notify_one();
      return std::nullopt;
    };
    // Runs when the call ends; ended_ makes finished() true whatever else is pending.
    handlers.on_end = [this](::grpc::Status, bool) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      ready_.notify_one();
    };
    stream_ = *ClientStreamCore::open(std::move(channel), echo_path, {}, MessageLimits::service(), std::move(handlers));
  }
  // Once waiting_for_end_ is set, finished() ignores echoes and turns true only when on_end has
  // run, so the queue is driven until the call has fully closed.
  ~BlockingEcho() {
    stream_.reset();  // ends the writes; the server then ends the call
    waiting_for_end_ = true;
    while (!finished()) drive_client_queue(*this, Clock::now() + std::chrono::seconds(1));
  }
  bool round_trip(const ::grpc::ByteBuffer& body) {
    // A failed write returns at once without driving the queue.
    if (!stream_->write(body)) return false;
    while (!finished()) drive_client_queue(*this, Clock::now() + std::chrono::seconds(1));
    std::lock_guard lock(mutex_);
    const bool echoed = echoed_.has_value();
    // Clears the echo for the next round trip; an end without an echo returns false.
    echoed_.reset();
    return echoed;
  }

  // The predicate drive_client_queue checks to know when it may return.
  bool finished() override {
    std::lock_guard lock(mutex_);
    return ended_ || (!waiting_for_end_ && echoed_.has_value());
  }
  void wait_until(Clock::time_point until) override {
    std::unique_lock lock(mutex_);
    // Resetting woken_ after the wait makes each wake() end a single wait.
    ready_.wait_until(lock, until, [this] { return woken_ || ended_ || (!waiting_for_end_ && echoed_.has_value()); });
    woken_ = false;
  }
  // Setting the flag under the lock before notifying means a wake that lands between the predicate
  // check and the wait is not lost.
  void wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_one();
  }

 private:
  std::shared_ptr<ClientStreamCore> stream_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<tovrel::wire::SharedBytes> echoed_;
  bool ended_ = false;
  bool woken_ = false;
  bool waiting_for_end_ = false;
};

void BM_OurStack(benchmark::State& state) {
  const bool over_tcp = state.range(0) == tcp;
  const auto size = static_cast<std::size_t>(state.range(1));
  OurServer server(over_tcp ? ListenAddress::tcp("127.0.0.1", 0) : ListenAddress::unix_path(socket_path("ours")));
  {
    BlockingEcho echo(make_channel(server.target()));
    const auto body = payload(size);
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    SwitchCounter switches;
    // Rows with 1 MiB messages time 16 round trips per batch, 16-byte rows 256.
    const std::int64_t batch = size > 4096 ? 16 : 256;
    while (state.KeepRunningBatch(batch)) {
      switches.start();
      const auto batch_start = Clock::now();
      for (std::int64_t i = 0; i < batch; ++i) {
        const auto start = Clock::now();
        if (!echo.round_trip(body)) {
          state.SkipWithError("round trip failed");
          return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      // With UseManualTime, the reported time is the sum of these batch timings.
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - batch_start).count());
      switches.stop(batch);
    }
    report(state, latencies, size, switches);
  }
}

// The floor: the library's synchronous API end to end.
class FloorService : public ::grpc::Service {
 public:
  FloorService() {
    using Handler = ::grpc::internal::BidiStreamingHandler<FloorService, ::grpc::ByteBuffer, ::grpc::ByteBuffer>;
    auto handler = std::make_unique<Handler>(
        [](FloorService*, ::grpc::ServerContext*, ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>* stream) {
          ::grpc::ByteBuffer message;
          // Echoes until the client's WritesDone makes Read return false or a write fails.
          while (stream->Read(&message)) {
            if (!stream->Write(message)) break;
          }
          return ::grpc::Status::OK;
        },
        this);
    // The library takes ownership of both, as with generated services.
    AddMethod(std::make_unique<::grpc::internal::RpcServiceMethod>(
                  echo_path, ::grpc::internal::RpcMethod::BIDI_STREAMING, handler.release())
                  .release());
  }
};

void BM_FloorSyncApi(benchmark::State& state) {
  const bool over_tcp = state.range(0) == tcp;
  const auto size = static_cast<std::size_t>(state.range(1));
  FloorService service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  const std::string path = socket_path("floor");
  // For TCP the chosen port is written into `port`; a Unix socket has no port to report.
  builder.AddListeningPort(over_tcp ? "127.0.0.1:0" : "unix:" + path, ::grpc::InsecureServerCredentials(),
                           over_tcp ? &port : nullptr);
  // -1 lifts the receive limit, so 1 MiB messages are accepted on both sides.
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(-1);
  // A local subchannel pool keeps this channel from sharing a connection with other channels in
  // the process.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path,
                                             ::grpc::InsecureChannelCredentials(), arguments);
  {
    ::grpc::ClientContext context;
    // Creates the bidirectional stream directly from the method path, with no generated stub.
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> stream(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            channel.get(), ::grpc::internal::RpcMethod(echo_path, ::grpc::internal::RpcMethod::BIDI_STREAMING),
            &context));
    const auto body = payload(size);
    ::grpc::ByteBuffer echoed;
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    SwitchCounter switches;
    const std::int64_t batch = size > 4096 ? 16 : 256;
    while (state.KeepRunningBatch(batch)) {
      switches.start();
      const auto batch_start = Clock::now();
      for (std::int64_t i = 0; i < batch; ++i) {
        const auto start = Clock::now();
        if (!stream->Write(body) || !stream->Read(&echoed)) {
          state.SkipWithError("round trip failed");
          return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - batch_start).count());
      switches.stop(batch);
    }
    report(state, latencies, size, switches);
    // WritesDone ends the server handler's Read loop, after which Finish collects its status.
    stream->WritesDone();
    (void)stream->Finish();
  }
  // Shut down only after the client stream has finished.
  server->Shutdown();
}

// The completion-queue floor: one server thread in Next() runs the echo inline; the client's
// calling thread starts Write and Read and drives its own queue until both completed.
void BM_FloorCompletionQueue(benchmark::State& state) {
  const bool over_tcp = state.range(0) == tcp;
  const auto size = static_cast<std::size_t>(state.range(1));
  ::grpc::AsyncGenericService service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  const std::string path = socket_path("cq-floor");
  builder.AddListeningPort(over_tcp ? "127.0.0.1:0" : "unix:" + path, ::grpc::InsecureServerCredentials(),
                           over_tcp ? &port : nullptr);
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterAsyncGenericService(&service);
  // The server queue must be added before BuildAndStart.
  auto server_queue = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  std::thread server_thread([&service, queue = server_queue.get()] {
    // Tags are these step numbers cast to pointers; the server thread serves exactly one call.
    enum Step : std::intptr_t { accepted = 1, read = 2, written = 3, finished = 4 };
    ::grpc::GenericServerContext context;
    ::grpc::GenericServerAsyncReaderWriter stream(&context);
    ::grpc::ByteBuffer message;
    service.RequestCall(&context, &stream, queue, queue, reinterpret_cast<void*>(accepted));
    void* tag = nullptr;
    bool ok = false;
    // Next returns false only once the queue is shut down and drained, which ends the thread.
    while (queue->Next(&tag, &ok)) {
      const auto step = reinterpret_cast<std::intptr_t>(tag);
      // After the accept or a completed write, the next read is issued; a successful read is
      // written back, and a failed read finishes the call. Completions of Finish, or a failed
      // accept, start nothing.
      if ((step == accepted || step == written) && ok) {
        stream.Read(&message, reinterpret_cast<void*>(read));
      } else if (step == read && ok) {
        stream.Write(message, reinterpret_cast<void*>(written));
      } else if (step == read) {
        stream.Finish(::grpc::Status::OK, reinterpret_cast<void*>(finished));
      }
    }
  });
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path,
                                             ::grpc::InsecureChannelCredentials(), arguments);
  {
    ::grpc::CompletionQueue queue;
    ::grpc::ClientContext context;
    ::grpc::GenericStub stub(channel);
    auto stream = stub.PrepareCall(&context, echo_path, &queue);
    void* tag = nullptr;
    bool ok = false;
    stream->StartCall(reinterpret_cast<void*>(1));
    // Waits for the call to start before any write is issued.
    queue.Next(&tag, &ok);
    const auto body = payload(size);
    ::grpc::ByteBuffer echoed;
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    SwitchCounter switches;
    const std::int64_t batch = size > 4096 ? 16 : 256;
    bool failed = false;
    while (!failed && state.KeepRunningBatch(batch)) {
      switches.start();
      const auto batch_start = Clock::now();
      for (std::int64_t i = 0; i < batch && !failed; ++i) {
        const auto start = Clock::now();
        // The write and the read are started together, and their two completions are taken in
        // whichever order they arrive.
        stream->Write(body, reinterpret_cast<void*>(2));
        stream->Read(&echoed, reinterpret_cast<void*>(3));
        // Once failed is set, the short-circuit stops calling Next, and the batch loop ends.
        for (int done = 0; done < 2; ++done) failed = failed || !queue.Next(&tag, &ok) || !ok;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - batch_start).count());
      switches.stop(batch);
    }
    if (failed) state.SkipWithError("round trip failed");
    report(state, latencies, size, switches);
    ::grpc::Status status;
    // Each step is waited on in turn: WritesDone lets the server finish, and Finish collects the
    // status.
    stream->WritesDone(reinterpret_cast<void*>(4));
    queue.Next(&tag, &ok);
    stream->Finish(&status, reinterpret_cast<void*>(5));
    queue.Next(&tag, &ok);
    // The queue must be shut down and drained until Next returns false before it is destroyed.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }
  // A deadline of now cancels anything still pending at once; the queue shutdown then lets the
  // server thread's Next return false, so the join returns.
  server->Shutdown(std::chrono::system_clock::now());
  server_queue->Shutdown();
  server_thread.join();
}

// Four rows for each benchmark: TCP and Unix, each with 16 bytes and 1 MiB.
void transports_and_sizes(benchmark::internal::Benchmark* benchmark) {
  for (int transport : {tcp, unix_socket}) {
    for (int size : {16, 1 << 20}) benchmark->Args({transport, size});
  }
  benchmark->ArgNames({"unix", "bytes"})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_OurStack)->Apply(transports_and_sizes);
BENCHMARK(BM_FloorSyncApi)->Apply(transports_and_sizes);
BENCHMARK(BM_FloorCompletionQueue)->Apply(transports_and_sizes);

}  // namespace
