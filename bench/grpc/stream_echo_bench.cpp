// One bidirectional stream echoing messages, round trip by round trip: our stack (our
// listener, router, server-call and client-stream bridges on Asio event loops) beside the
// floor, a plain echo written with gRPC C++'s own synchronous API, in the same run, over
// loopback TCP and a Unix socket, with 16-byte and 1 MiB messages. Reports messages/s and
// the p50 and p99 round-trip latency in microseconds.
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
#include "grpc/client/channel_factory.hpp"
#include "grpc/client/client_calls.hpp"
#include "grpc/server/grpc_server.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"

namespace {

using namespace tovrel::grpc_layer;
using Clock = std::chrono::steady_clock;

constexpr int tcp = 0;
constexpr int unix_socket = 1;
constexpr const char* echo_path = "/bench.Echo/Join";

std::string socket_path(const char* kind) {
  return "/tmp/tovrel-bench-" + std::string(kind) + "-" + std::to_string(::getpid()) + ".sock";
}

::grpc::ByteBuffer payload(std::size_t size) {
  return to_byte_buffer(tovrel::wire::SharedBytes::adopt(tovrel::wire::ByteVector(size, 0x5a)));
}

void report(benchmark::State& state, std::vector<double>& latencies, std::size_t size) {
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}

class Loop {
 public:
  Loop() : work_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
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
            if (!co_await std::move(writing)) co_return;
          }
        })});
    auto listener = bind_listener(address);
    bound_ = *listener->bound_address();
    server_ = std::move(*GrpcServer::start(std::move(*listener), {routes}, loop_.get().get_executor()));
    serving_ = asio::co_spawn(loop_.get(), server_->serve(wait_for_stop()), asio::use_future);
  }
  ~OurServer() {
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

asio::awaitable<double> our_round_trips(std::shared_ptr<ClientStream> stream, std::size_t size, std::int64_t count,
                                        std::vector<double>* latencies) {
  const auto body = payload(size);
  const auto batch_start = Clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto sending = stream->write(body);
    auto sent = co_await std::move(sending);
    auto echoed = co_await stream->read();
    if (!sent || !echoed || !echoed->has_value()) co_return -1.0;
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return std::chrono::duration<double>(Clock::now() - batch_start).count();
}

void BM_OurStack(benchmark::State& state) {
  const bool over_tcp = state.range(0) == tcp;
  const auto size = static_cast<std::size_t>(state.range(1));
  OurServer server(over_tcp ? ListenAddress::tcp("127.0.0.1", 0) : ListenAddress::unix_path(socket_path("ours")));
  Loop client;
  auto channel = make_channel(server.target());
  auto stream = asio::co_spawn(client.get(), ClientStream::open(channel, echo_path, {}), asio::use_future).get();
  if (!stream) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  const std::int64_t batch = size > 4096 ? 16 : 256;
  while (state.KeepRunningBatch(batch)) {
    const double seconds =
        asio::co_spawn(client.get(), our_round_trips(*stream, size, batch, &latencies), asio::use_future).get();
    if (seconds < 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  report(state, latencies, size);
  asio::co_spawn(
      client.get(),
      [](std::shared_ptr<ClientStream> stream) -> asio::awaitable<void> {
        stream->writes_done();
        while (auto message = co_await stream->read()) {
          if (!message->has_value()) break;
        }
      }(std::move(*stream)),
      asio::use_future)
      .get();
}

// The floor: the library's synchronous API end to end.
class FloorService : public ::grpc::Service {
 public:
  FloorService() {
    using Handler = ::grpc::internal::BidiStreamingHandler<FloorService, ::grpc::ByteBuffer, ::grpc::ByteBuffer>;
    auto handler = std::make_unique<Handler>(
        [](FloorService*, ::grpc::ServerContext*, ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>* stream) {
          ::grpc::ByteBuffer message;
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
  builder.AddListeningPort(over_tcp ? "127.0.0.1:0" : "unix:" + path, ::grpc::InsecureServerCredentials(),
                           over_tcp ? &port : nullptr);
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path,
                                             ::grpc::InsecureChannelCredentials(), arguments);
  {
    ::grpc::ClientContext context;
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> stream(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            channel.get(), ::grpc::internal::RpcMethod(echo_path, ::grpc::internal::RpcMethod::BIDI_STREAMING),
            &context));
    const auto body = payload(size);
    ::grpc::ByteBuffer echoed;
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    const std::int64_t batch = size > 4096 ? 16 : 256;
    while (state.KeepRunningBatch(batch)) {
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
    }
    report(state, latencies, size);
    stream->WritesDone();
    (void)stream->Finish();
  }
  server->Shutdown();
}

void transports_and_sizes(benchmark::internal::Benchmark* benchmark) {
  for (int transport : {tcp, unix_socket}) {
    for (int size : {16, 1 << 20}) benchmark->Args({transport, size});
  }
  benchmark->ArgNames({"unix", "bytes"})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_OurStack)->Apply(transports_and_sizes);
BENCHMARK(BM_FloorSyncApi)->Apply(transports_and_sizes);

}  // namespace
