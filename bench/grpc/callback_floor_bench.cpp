// The floor of gRPC's callback API, which our transport left for the completion-queue API:
// a generic callback server that echoes from inside its reactions and a callback client whose
// benchmark thread waits on a condition variable for each echo. Kept to show what the callback
// machinery costs by itself. Run it on its own (--benchmark_filter=BM_FloorCallbackApi): its
// polling threads outlive it and take the socket events of every later row in the process,
// adding hand-offs there. Reports p50 and p99 round trips in microseconds.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* echo_path = "/bench.CallbackEcho/Join";

// Echoes every message from inside OnReadDone/OnWriteDone; owns itself until OnDone.
class EchoReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  EchoReactor() {
    StartSendInitialMetadata();
    StartRead(&buffer_);
  }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    StartWrite(&buffer_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::CANCELLED);
      return;
    }
    StartRead(&buffer_);
  }
  void OnDone() override { delete this; }  // the callback API's ownership contract

  ::grpc::ByteBuffer buffer_;
};

class EchoService final : public ::grpc::CallbackGenericService {
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

// One client stream; `round_trip` blocks the calling thread until the echo is back.
class BlockingClient final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  explicit BlockingClient(const std::shared_ptr<::grpc::Channel>& channel) {
    ::grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, echo_path, ::grpc::StubOptions(), this);
    StartCall();
  }

  bool round_trip(const ::grpc::ByteBuffer& body) {
    outgoing_ = body;
    {
      std::lock_guard lock(mutex_);
      pending_ = 2;  // the write and the read
    }
    StartWrite(&outgoing_);
    StartRead(&incoming_);
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return pending_ == 0 || done_; });
    return ok_ && !done_;
  }

  void finish() {
    StartWritesDone();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
  }

 private:
  void complete(bool ok) {
    std::lock_guard lock(mutex_);
    ok_ = ok_ && ok;
    if (--pending_ == 0) ready_.notify_one();
  }
  void OnWriteDone(bool ok) override { complete(ok); }
  void OnReadDone(bool ok) override { complete(ok); }
  void OnDone(const ::grpc::Status&) override {
    std::lock_guard lock(mutex_);
    done_ = true;
    ready_.notify_one();
  }

  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer outgoing_;
  ::grpc::ByteBuffer incoming_;
  std::mutex mutex_;
  std::condition_variable ready_;
  int pending_ = 0;
  bool ok_ = true;
  bool done_ = false;
};

void BM_FloorCallbackApi(benchmark::State& state) {
  const bool over_tcp = state.range(0) == 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  EchoService service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  const std::string path = "/tmp/tovrel-bench-callback-" + std::to_string(::getpid()) + ".sock";
  builder.AddListeningPort(over_tcp ? "127.0.0.1:0" : "unix:" + path, ::grpc::InsecureServerCredentials(),
                           over_tcp ? &port : nullptr);
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path,
                                             ::grpc::InsecureChannelCredentials(), arguments);
  {
    BlockingClient client(channel);
    std::vector<char> bytes(size, 0x5a);
    ::grpc::Slice slice(bytes.data(), bytes.size());
    const ::grpc::ByteBuffer body(&slice, 1);
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    const std::int64_t batch = size > 4096 ? 16 : 256;
    while (state.KeepRunningBatch(batch)) {
      const auto batch_start = Clock::now();
      for (std::int64_t i = 0; i < batch; ++i) {
        const auto start = Clock::now();
        if (!client.round_trip(body)) {
          state.SkipWithError("round trip failed");
          return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - batch_start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      state.counters["p50_us"] = latencies[latencies.size() / 2];
      state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    client.finish();
  }
  server->Shutdown();
}

BENCHMARK(BM_FloorCallbackApi)
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({1, 1 << 20})
    ->ArgNames({"unix", "bytes"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
