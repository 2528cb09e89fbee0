// Predict round trips of a trivial model (one CartPole observation in, action 0 out) through
// the model server (listener, router, Join session, request handling, the engine's blocking
// pool) over a Unix socket, one predict in flight, the caller blocked on the client stream
// core until its reply is decoded; beside gRPC C++'s synchronous bidirectional echo of the same
// request bytes in the same run, the floor of any gRPC round trip. Reports the p50 and p99
// round trip in microseconds. The machine may be shared with other work: compare the two rows
// of one run, not runs with each other.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/model/server/model_server.hpp"
#include "grpc/client/client.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"
#include "runtime/async/event_loop.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::model;
using Clock = std::chrono::steady_clock;
namespace mpb = tovrel::pb::model_v1;

// The one method name both servers register and both clients open, so the echo floor is reached by
// the same path string as the model server's Join stream.
constexpr const char* join_path = "/tovrel.model.v1.ModelService/Join";

// One socket file per benchmark kind and process: kind "model" in process 1234 gives
// /tmp/tovrel-bench-model-1234.sock, so the two servers and concurrent runs never share a path.
std::string socket_path(const char* kind) {
  return "/tmp/tovrel-bench-" + std::string(kind) + "-" + std::to_string(::getpid()) + ".sock";
}

// A model without a plan whose every predict answers action 0 at once.
class TrivialWorker final : public ModelWorker {
 public:
  // Every capability query answers no, so the engine is offered no native chunk, batch or fusion
  // path.
  std::optional<std::uint32_t> native_chunk() const override { return std::nullopt; }
  bool has_predict_chunk() const override { return false; }
  bool has_predict_batch() const override { return false; }
  bool has_predict_chunk_batch() const override { return false; }
  bool allows_fusion() const override { return false; }
  // Each planned entry point answers with an internal error; only predict_spec_less returns an
  // action.
  ModelResult<PayloadValue> predict(PayloadValue, const mpb::EpisodeInfo&) override { return unused(); }
  ModelResult<std::optional<PayloadValue>> predict_chunk(PayloadValue, std::uint32_t,
                                                         const mpb::EpisodeInfo&) override {
    return unused();
  }
  ModelResult<std::vector<PayloadValue>> predict_batch(std::vector<PayloadValue>,
                                                       std::span<const mpb::EpisodeInfo>) override {
    return unused();
  }
  ModelResult<std::vector<PayloadValue>> predict_chunk_batch(std::vector<PayloadValue>, std::uint32_t,
                                                             std::span<const mpb::EpisodeInfo>) override {
    return unused();
  }
  ModelResult<PredictActions> predict_spec_less(ValidatedPredict, std::uint32_t) override {
    // One action, discrete 0, for the single observation the benchmark sends; the second member is
    // left empty.
    return PredictActions{{ValueTree::discrete(0)}, {}};
  }
  ModelResult<void> on_episode_end(std::string_view) override { return {}; }
  ModelResult<void> on_close() override { return {}; }

 private:
  static std::unexpected<CoreError> unused() { return std::unexpected(CoreError::internal("not used")); }
};

// Four float32 values in [-10, 10], used both by the resolve contract and by the encoded predict
// observation, so the two agree.
SpaceSpec observation_space() { return *SpaceSpec::box_space({4}, UniformBounds{-10.0, 10.0}, DType::Float32); }

::grpc::ByteBuffer resolve_request() {
  // A CartPole-shaped contract: the box observation and two discrete actions starting at 0, as
  // int64.
  EnvContract env;
  env.id = "CartPole-v1";
  env.observation_space = observation_space();
  env.action_space = *SpaceSpec::discrete(2, 0, DType::Int64);
  mpb::ResolveAdapterRequest resolve;
  resolve.context = mpb::AdapterContext{"bench", "cart", "resolve"};
  resolve.env_spec = wire::env_spec_to_proto(env);
  resolve.execution_horizon = 1;
  mpb::JoinRequest request;
  request.request_id = "resolve";
  request.kind = std::move(resolve);
  return grpc_layer::encode_to_byte_buffer(request);
}

::grpc::ByteBuffer predict_request() {
  // Shares its first two context fields with the resolve request, and is only sent after that
  // resolve has succeeded.
  mpb::PredictRequest predict;
  predict.context = mpb::AdapterContext{"bench", "cart", "predict"};
  predict.episode_info.push_back({"episode", std::nullopt});
  predict.step = 0;
  // 16 zero bytes are four float32 zeros, inside the [-10, 10] bounds, encoded as a batch of one
  // lane.
  std::vector<std::uint8_t> bytes(16, 0);
  std::vector<ValueTree> lanes{ValueTree::box(*Tensor::from_bytes(std::move(bytes), {4}, DType::Float32))};
  predict.observation = *wire::encode_space_value(std::span<const ValueTree>(lanes), observation_space());
  mpb::JoinRequest request;
  request.request_id = "predict";
  request.kind = std::move(predict);
  return grpc_layer::encode_to_byte_buffer(request);
}

// Sorts the per-call times in place; p50 is index size/2 and p99 index size*99/100 capped at the
// last element: 1000 samples give 500 and 990, one sample gives 0 for both. An empty vector leaves
// both counters unset.
void report(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

// Times `round_trip` one call at a time; false from it ends the run with an error.
template <typename RoundTrip>
void time_round_trips(benchmark::State& state, RoundTrip round_trip) {
  // Reserved so the first 1,048,576 samples do not reallocate the vector while timing.
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  constexpr std::int64_t batch = 256;
  // Iterations are counted in steps of 256; each batch's wall time goes to SetIterationTime, which
  // the manual-time registration makes the measured time.
  while (state.KeepRunningBatch(batch)) {
    const auto batch_start = Clock::now();
    for (std::int64_t i = 0; i < batch; ++i) {
      const auto start = Clock::now();
      // A failed call stops the run at once and no percentiles are reported.
      if (!round_trip()) {
        state.SkipWithError("round trip failed");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - batch_start).count());
  }
  report(state, latencies);
}

// The caller writes and blocks until the client's completion thread has decoded the reply.
class BlockingJoin {
 public:
  // Opens one Join stream; its handlers run on the client's completion thread and hand each result
  // to the waiting caller through the mutex and condition variable.
  explicit BlockingJoin(std::shared_ptr<::grpc::Channel> channel) {
    grpc_layer::ClientStreamHandlers handlers;
    handlers.on_message = [this](wire::SharedBytes body) -> std::optional<::grpc::Status> {
      auto reply = grpc_layer::decode_message<mpb::JoinResponse>(body);
      {
        std::lock_guard lock(mutex_);
        // A reply counts as answered only if it decodes and is not a ModelError; either way the
        // waiting caller is woken.
        answered_ = reply && !std::holds_alternative<mpb::ModelError>(reply->kind);
        ready_flag_ = true;
      }
      ready_.notify_one();
      return std::nullopt;
    };
    // Marks the stream finished so a caller waiting for a reply, or the destructor, stops waiting.
    handlers.on_end = [this](::grpc::Status, bool) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      ready_.notify_one();
    };
    stream_ = *grpc_layer::ClientStreamCore::open(std::move(channel), join_path, {},
                                                  grpc_layer::MessageLimits::service(), std::move(handlers));
  }
  // Releases the stream, then blocks until on_end has set ended_, keeping the members the handlers
  // use alive until then.
  ~BlockingJoin() {
    stream_.reset();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return ended_; });
  }
  // Only one request may be in flight, since a single flag carries the reply. Returns false if the
  // write fails, the stream ends first, or the reply is an error; clearing ready_flag_ makes the
  // next call wait for a fresh reply.
  bool round_trip(const ::grpc::ByteBuffer& body) {
    if (!stream_->write(body)) return false;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return ready_flag_ || ended_; });
    const bool answered = ready_flag_ && answered_;
    ready_flag_ = false;
    return answered;
  }

 private:
  std::shared_ptr<grpc_layer::ClientStreamCore> stream_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool ready_flag_ = false;
  bool answered_ = false;
  bool ended_ = false;
};

// Runs the model server on its own event loop, with a separate pool given to the engine, over a
// Unix socket, and times predicts through BlockingJoin.
void BM_ModelPredict(benchmark::State& state) {
  async::EventLoop loop({"bench-model", 2});
  async::EventLoop pool({"bench-pool", 2});
  const std::string path = socket_path("model");
  auto engine = std::make_shared<ModelEngine>(std::make_shared<TrivialWorker>(), nullptr, pool.executor());
  grpc_layer::ShutdownSignal stop;
  auto serving = asio::co_spawn(loop.executor(),
                                serve_model(engine, grpc_layer::ListenAddress::unix_path(path), {}, stop),
                                asio::use_future);
  engine.reset();
  // Waits up to about five seconds, 1 ms at a time, for the server to create the socket file;
  // after that it connects regardless.
  for (int i = 0; i < 5000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // The enclosing block destroys this client, closing its stream, before the server is stopped
    // below.
    BlockingJoin join(grpc_layer::make_channel(grpc_layer::unix_channel_target(path)));
    // The adapter is resolved once, untimed, before any predict is timed.
    if (!join.round_trip(resolve_request())) {
      state.SkipWithError("resolve failed");
    } else {
      const auto body = predict_request();
      time_round_trips(state, [&] { return join.round_trip(body); });
    }
  }
  // Stops the server and waits for serve_model to return; its result is ignored.
  stop.trigger("bench done");
  (void)serving.get();
}

// The floor: gRPC's synchronous API echoing the same predict request bytes.
class FloorService : public ::grpc::Service {
 public:
  // Registers one bidirectional method under join_path whose handler writes each message back
  // until the client ends its writes or a write fails.
  FloorService() {
    using Handler = ::grpc::internal::BidiStreamingHandler<FloorService, ::grpc::ByteBuffer, ::grpc::ByteBuffer>;
    auto handler = std::make_unique<Handler>(
        [](FloorService*, ::grpc::ServerContext*,
           ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>* stream) {
          ::grpc::ByteBuffer message;
          while (stream->Read(&message)) {
            if (!stream->Write(message)) break;
          }
          return ::grpc::Status::OK;
        },
        this);
    AddMethod(std::make_unique<::grpc::internal::RpcServiceMethod>(
                  join_path, ::grpc::internal::RpcMethod::BIDI_STREAMING, handler.release())
                  .release());
  }
};

// The same request bytes through gRPC's synchronous client and server on a Unix socket, with no
// model code in the path.
void BM_FloorSyncEcho(benchmark::State& state) {
  FloorService service;
  ::grpc::ServerBuilder builder;
  const std::string path = socket_path("model-floor");
  builder.AddListeningPort("unix:" + path, ::grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto channel = ::grpc::CreateChannel("unix:" + path, ::grpc::InsecureChannelCredentials());
  {
    ::grpc::ClientContext context;
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> stream(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            channel.get(), ::grpc::internal::RpcMethod(join_path, ::grpc::internal::RpcMethod::BIDI_STREAMING),
            &context));
    const auto body = predict_request();
    ::grpc::ByteBuffer echoed;
    // One write and one blocking read of the echo per round trip, as BlockingJoin::round_trip does
    // for a predict.
    time_round_trips(state, [&] { return stream->Write(body) && stream->Read(&echoed); });
    // WritesDone ends the server's read loop so Finish can collect the status.
    stream->WritesDone();
    (void)stream->Finish();
  }
  server->Shutdown();
  std::filesystem::remove(path);
}

}  // namespace

// Manual time makes the reported time the sum of SetIterationTime values, so server setup and
// teardown are left out.
BENCHMARK(BM_FloorSyncEcho)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelPredict)->UseManualTime()->Unit(benchmark::kMicrosecond);
