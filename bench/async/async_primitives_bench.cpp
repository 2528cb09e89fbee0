// Costs of the async primitives on the paths the servers and clients take per request.
#include "runtime/async/async.hpp"

#include <benchmark/benchmark.h>

namespace tovrel::async {
namespace {

// A request/reply round trip through a one-shot, awaited on the same loop that sends it.
void BM_OneshotRoundTrip(benchmark::State& state) {
  EventLoop loop({.name = "bench-oneshot"});
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto done = block_on(loop.executor(), [](int batch) -> asio::awaitable<int> {
      int sum = 0;
      for (int i = 0; i < batch; ++i) {
        auto [sender, receiver] = make_oneshot<int>();
        sender.send(i);
        sum += (co_await receiver.receive()).value_or(0);
      }
      co_return sum;
    }(batch));
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_OneshotRoundTrip)->Arg(1000)->UseRealTime();

// A receiver parked on the loop while another thread sends: each message costs a post.
void BM_ChannelAcrossThreads(benchmark::State& state) {
  EventLoop loop({.name = "bench-channel"});
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [sender, receiver] = make_unbounded_channel<int>();
    std::thread producer([sender = std::move(sender), count]() mutable {
      for (int i = 0; i < count; ++i) (void)sender.try_send(i);
    });
    auto received = block_on(loop.executor(), [](ChannelReceiver<int>& receiver) -> asio::awaitable<int> {
      int n = 0;
      while (co_await receiver.receive()) ++n;
      co_return n;
    }(receiver));
    producer.join();
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelAcrossThreads)->Arg(100000)->UseRealTime();

void BM_MutexUncontended(benchmark::State& state) {
  EventLoop loop({.name = "bench-mutex"});
  AsyncMutex mutex;
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    block_on(loop.executor(), [](AsyncMutex& mutex, int batch) -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) auto guard = co_await mutex.lock();
    }(mutex, batch));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MutexUncontended)->Arg(1000)->UseRealTime();

// Eight coroutines on four threads contending for one lock: every lock is a hand-over.
void BM_MutexContended(benchmark::State& state) {
  EventLoop loop({.name = "bench-mutex", .threads = 4});
  AsyncMutex mutex;
  constexpr int workers = 8;
  const auto rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TaskSet tasks(loop.executor());
    for (int w = 0; w < workers; ++w) {
      tasks.spawn([](AsyncMutex& mutex, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) auto guard = co_await mutex.lock();
      }(mutex, rounds));
    }
    block_on(loop.executor(), tasks.join());
  }
  state.SetItemsProcessed(state.iterations() * workers * rounds);
}
BENCHMARK(BM_MutexContended)->Arg(1000)->UseRealTime();

// The fixed cost a deadline adds to an operation that finishes in time.
void BM_WithTimeoutOverhead(benchmark::State& state) {
  EventLoop loop({.name = "bench-timeout"});
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    block_on(loop.executor(), [](int batch) -> asio::awaitable<void> {
      auto quick = []() -> asio::awaitable<int> { co_return 1; };
      for (int i = 0; i < batch; ++i) {
        auto bounded = with_timeout(quick(), std::chrono::seconds(5));
        benchmark::DoNotOptimize(co_await std::move(bounded));
      }
    }(batch));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_WithTimeoutOverhead)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace tovrel::async
