// Throughput of the space library's hot paths, each beside a memcpy of the same bytes in the
// same run: containment of a large Box value, sampling a Box, and C-order copies of tensors.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "spaces/sample/sample_space.hpp"
#include "spaces/spaces.hpp"

namespace tovrel {
namespace {

// 1 << 20 = 1,048,576 elements, so a float32 value of that length is 4 MiB.
constexpr std::int64_t kMillion = 1 << 20;

// A buffer of count float32 copies of value, written one element at a time; count 2 gives 8 bytes.
std::vector<std::uint8_t> float_bytes(std::int64_t count, float value) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * sizeof(float));
  for (std::int64_t i = 0; i < count; ++i) {
    std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
  }
  return bytes;
}

// The reference row: DoNotOptimize and ClobberMemory keep each copy from being dropped as dead,
// and the bytes processed turn the report into a rate comparable with the rows beside it.
void memcpy_bytes(benchmark::State& state, std::size_t size) {
  std::vector<std::uint8_t> source(size, 1);
  std::vector<std::uint8_t> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Every element is 0.5, inside [-1, 1], so the value is contained and no element fails the check.
void BM_ContainsFloat32Box1M(benchmark::State& state) {
  const SpaceSpec spec =
      *SpaceSpec::box_space({kMillion}, UniformBounds{-1.0, 1.0}, DType::Float32);
  const ValueTree value =
      ValueTree::box(*Tensor::from_copy(float_bytes(kMillion, 0.5f), {kMillion}, DType::Float32));
  for (auto _ : state) {
    ValueCheck check = check_value(spec, value);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(state.iterations() * kMillion * 4);
}
BENCHMARK(BM_ContainsFloat32Box1M);

void BM_MemcpyFloat32Box1M(benchmark::State& state) { memcpy_bytes(state, kMillion * 4); }
BENCHMARK(BM_MemcpyFloat32Box1M);

// A fresh 1000-element value per iteration from a fixed seed, so every run draws the same
// sequence.
void BM_SampleFloat32Box1000(benchmark::State& state) {
  const SpaceSpec spec = *SpaceSpec::box_space({1000}, UniformBounds{-1.0, 1.0}, DType::Float32);
  SampleRng rng = SampleRng::from_seed(1);
  for (auto _ : state) {
    auto value = sample_space(spec, rng);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * 1000 * 4);
}
BENCHMARK(BM_SampleFloat32Box1000);

// The same draw with UnboundedBounds in place of [-1, 1].
void BM_SampleUnboundedFloat32Box1000(benchmark::State& state) {
  const SpaceSpec spec = *SpaceSpec::box_space({1000}, UnboundedBounds{}, DType::Float32);
  SampleRng rng = SampleRng::from_seed(1);
  for (auto _ : state) {
    auto value = sample_space(spec, rng);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * 1000 * 4);
}
BENCHMARK(BM_SampleUnboundedFloat32Box1000);

void BM_MemcpyFloat32Box1000(benchmark::State& state) { memcpy_bytes(state, 1000 * 4); }
BENCHMARK(BM_MemcpyFloat32Box1000);

// Copies of a 1024 x 1024 float32 tensor (4 MiB) in C order, by layout.
void copy_tensor(benchmark::State& state, const Tensor& tensor) {
  std::vector<std::uint8_t> out(tensor.nbytes());
  for (auto _ : state) {
    tensor.copy_contiguous_to(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tensor.nbytes()));
}

void BM_CopyContiguousTensor(benchmark::State& state) {
  copy_tensor(state,
              *Tensor::from_copy(float_bytes(1024 * 1024, 1.0f), {1024, 1024}, DType::Float32));
}
BENCHMARK(BM_CopyContiguousTensor);

void BM_CopyRowPaddedTensor(benchmark::State& state) {
  // Rows of 1024 elements 1040 apart (a padded image): one memcpy per row.
  const Storage storage = AlignedBytes::copy_from_slice(float_bytes(1024 * 1040, 1.0f));
  // Strides are in elements: row r starts at r * 1040, and storage holds 1024 * 1040 floats so the
  // last row's padding fits.
  copy_tensor(state, *Tensor::from_parts(storage, DType::Float32, {1024, 1024},
                                         std::vector<std::int64_t>{1040, 1}, 0));
}
BENCHMARK(BM_CopyRowPaddedTensor);

void BM_CopyTransposedTensor(benchmark::State& state) {
  const Storage storage = AlignedBytes::copy_from_slice(float_bytes(1024 * 1024, 1.0f));
  // Strides {1, 1024} make a transposed view: neighbours in C order are 1024 elements apart in
  // storage.
  copy_tensor(state, *Tensor::from_parts(storage, DType::Float32, {1024, 1024},
                                         std::vector<std::int64_t>{1, 1024}, 0));
}
BENCHMARK(BM_CopyTransposedTensor);

// 4 MiB, the same size as each of the three tensor copies.
void BM_MemcpyTensor4MiB(benchmark::State& state) { memcpy_bytes(state, 1024 * 1024 * 4); }
BENCHMARK(BM_MemcpyTensor4MiB);

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// 1000 64-bit draws per iteration, summed so they are not discarded; 8000 bytes are counted per
// iteration.
void BM_GeneratorWords(benchmark::State& state) {
  SampleRng rng = SampleRng::from_seed(1);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (int i = 0; i < 1000; ++i) sum += rng.next_u64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * 1000 * 8);
}
BENCHMARK(BM_GeneratorWords);

}  // namespace
}  // namespace tovrel
