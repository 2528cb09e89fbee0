// The value leaves codec on a typical observation, Dict{image uint8[84,84,3], state
// float32[17], text}, for 1, 8 and 64 lanes, and on one 8 MiB image, each beside memcpy of
// the same bytes in the same run. Lanes are separate tensors (as lanes of single environments
// deliver them), so encoding more than one lane copies each image once; one lane, and lanes
// unstacked from one batch tensor, are lent to the slab. Decoding never copies Box bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "grpc/wire/leaves/leaves.hpp"

namespace {

using namespace tovrel;
namespace pb = tovrel::pb::spaces_v1;

// Each factory's result is dereferenced directly, so the spec is expected to build. Every
// benchmark builds its own copy before its timed loop, so building the spec is never timed.
SpaceSpec observation_spec() {
  return *SpaceSpec::dict({
      {"image", *SpaceSpec::box_space({84, 84, 3}, IntUniformBounds{0, 255}, DType::Uint8)},
      {"state", *SpaceSpec::box_space({17}, UniformBounds{-10.0, 10.0}, DType::Float32)},
      {"text", *SpaceSpec::text("", 1, 64)},
  });
}

// Fills `bytes` bytes with (i * 131 + seed) truncated to 8 bits. The caller must pass the byte
// count that matches the shape and dtype: 84 * 84 * 3 = 21168 for the image, and 17 * 4 = 68 for
// the state.
Tensor filled_tensor(std::vector<std::int64_t> shape, DType dtype, std::size_t bytes, unsigned seed) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + seed);
  // On a little-endian host, byte 3 of each float holds the sign and the top exponent bits.
  // Masking with 0x3F clears the sign and the highest exponent bit, so the exponent stays at most
  // 127 and no NaN or infinity appears.
  if (dtype == DType::Float32) {
    for (std::size_t i = 3; i < bytes; i += 4) data[i] &= 0x3F;  // finite floats
  }
  return *Tensor::from_bytes(std::move(data), std::move(shape), dtype);
}

// Each lane gets its own freshly filled tensors, seeded by its index, so no two lanes share
// storage. This is what makes encoding more than one lane copy each image.
std::vector<ValueTree> observations(std::size_t lanes) {
  std::vector<ValueTree> values;
  for (std::size_t j = 0; j < lanes; ++j) {
    DictValue value;
    value.entries.emplace("image", ValueTree::box(filled_tensor({84, 84, 3}, DType::Uint8, 84 * 84 * 3, j)));
    value.entries.emplace("state", ValueTree::box(filled_tensor({17}, DType::Float32, 68, j)));
    value.entries.emplace("text", ValueTree::text("lane " + std::to_string(j) + " says hello"));
    values.push_back(ValueTree(std::move(value)));
  }
  return values;
}

// Sums the sizes of every leaf. The result drives both SetBytesProcessed and the slab_bytes
// counter, so throughput is measured against the encoded slab, not the input trees.
std::int64_t slab_bytes(const pb::SpaceValue& value) {
  std::int64_t total = 0;
  for (const auto& leaf : value.leaves) total += static_cast<std::int64_t>(leaf.size());
  return total;
}

// A SpaceValue whose slabs are views of one received buffer, as the codec engine delivers them.
pb::SpaceValue as_received(const pb::SpaceValue& value) {
  // Concatenates the leaves in order, then slices the whole buffer back at running offsets. For
  // example, leaves of 10 and 20 bytes become slices (0, 10) and (10, 20) of one 30-byte buffer.
  std::vector<std::uint8_t> buffer;
  for (const auto& leaf : value.leaves) buffer.insert(buffer.end(), leaf.begin(), leaf.end());
  const wire::SharedBytes whole = wire::SharedBytes::adopt(std::move(buffer));
  pb::SpaceValue received;
  std::size_t offset = 0;
  for (const auto& leaf : value.leaves) {
    received.leaves.push_back(whole.slice(offset, leaf.size()));
    offset += leaf.size();
  }
  return received;
}

// Each iteration encodes the full set of lanes. `bytes` is rewritten with the same total every
// time and read only after the loop.
void BM_LeavesEncode(benchmark::State& state) {
  const SpaceSpec spec = observation_spec();
  const auto lanes = static_cast<std::size_t>(state.range(0));
  const std::vector<ValueTree> values = observations(lanes);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto encoded = wire::encode_space_value(values, spec);
    bytes = slab_bytes(*encoded);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  state.counters["slab_bytes"] = static_cast<double>(bytes);
}

// The encode and the regrouping into one buffer happen once, outside timing, so only
// decode_space_value is measured. The lane count passed to decode must equal the number encoded.
void BM_LeavesDecode(benchmark::State& state) {
  const SpaceSpec spec = observation_spec();
  const auto lanes = static_cast<std::size_t>(state.range(0));
  const pb::SpaceValue received = as_received(*wire::encode_space_value(observations(lanes), spec));
  const std::int64_t bytes = slab_bytes(received);
  for (auto _ : state) {
    auto decoded = wire::decode_space_value(received, spec, lanes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  state.counters["slab_bytes"] = static_cast<double>(bytes);
}

// Lanes that are views of one batch tensor (a vectorized environment's output).
void BM_LeavesEncodeUnstacked(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  // The batch holds lanes * 21168 bytes, one 84 x 84 x 3 image per lane. With 8 lanes that is
  // 169344 bytes, split by unstack into 8 tensors.
  const SpaceSpec spec = *SpaceSpec::box_space({84, 84, 3}, IntUniformBounds{0, 255}, DType::Uint8);
  const Tensor batch = filled_tensor({static_cast<std::int64_t>(lanes), 84, 84, 3}, DType::Uint8, lanes * 21168, 1);
  std::vector<Tensor> unstacked = *batch.unstack();
  std::vector<ValueTree> values;
  for (Tensor& lane : unstacked) values.push_back(ValueTree::box(std::move(lane)));
  for (auto _ : state) {
    auto encoded = wire::encode_space_value(values, spec);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lanes * 21168));
}

constexpr std::int64_t kLargeImageBytes = 8 << 20;  // 1024 x 2048 x 4 uint8

SpaceSpec large_image_spec() {
  return *SpaceSpec::box_space({1024, 2048, 4}, IntUniformBounds{0, 255}, DType::Uint8);
}

// A single lane, so this row compares directly with the 8 MiB memcpy floor.
void BM_LargeImageEncode(benchmark::State& state) {
  const SpaceSpec spec = large_image_spec();
  const std::vector<ValueTree> values{ValueTree::box(filled_tensor({1024, 2048, 4}, DType::Uint8, kLargeImageBytes, 3))};
  for (auto _ : state) {
    auto encoded = wire::encode_space_value(values, spec);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLargeImageBytes);
}

// Two lanes of separate 8 MiB images: the slab is built by copying both.
void BM_LargeImageEncodeTwoLanesCopied(benchmark::State& state) {
  const SpaceSpec spec = large_image_spec();
  // Seeds 3 and 4 give the two images different contents.
  const std::vector<ValueTree> values{ValueTree::box(filled_tensor({1024, 2048, 4}, DType::Uint8, kLargeImageBytes, 3)),
                                      ValueTree::box(filled_tensor({1024, 2048, 4}, DType::Uint8, kLargeImageBytes, 4))};
  for (auto _ : state) {
    auto encoded = wire::encode_space_value(values, spec);
    benchmark::DoNotOptimize(encoded);
  }
  // Counts 16 MiB per iteration, matching the second BM_MemcpyLargeImageBytes argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kLargeImageBytes);
}

void BM_LargeImageDecode(benchmark::State& state) {
  const SpaceSpec spec = large_image_spec();
  const pb::SpaceValue received = as_received(*wire::encode_space_value(
      std::vector{ValueTree::box(filled_tensor({1024, 2048, 4}, DType::Uint8, kLargeImageBytes, 3))}, spec));
  for (auto _ : state) {
    auto decoded = wire::decode_space_value(received, spec, 1);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLargeImageBytes);
}

// memcpy of `bytes` into a fresh uninitialised buffer, as the encoder's copying path does.
void memcpy_bytes(benchmark::State& state, std::int64_t bytes) {
  // The target is allocated inside the loop, so allocation is timed along with the copy, as it is
  // in the encoder.
  std::vector<std::uint8_t> source(static_cast<std::size_t>(bytes), 0x5A);
  for (auto _ : state) {
    auto target = std::make_unique_for_overwrite<std::uint8_t[]>(source.size());
    std::memcpy(target.get(), source.data(), source.size());
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// An untimed encode sizes the copy to exactly the slab the encoder produces for this lane count,
// so the memcpy and encode rows move the same bytes.
void BM_MemcpyObservationBytes(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  memcpy_bytes(state, slab_bytes(*wire::encode_space_value(observations(lanes), observation_spec())));
}

// The benchmark argument is the byte count itself.
void BM_MemcpyLargeImageBytes(benchmark::State& state) { memcpy_bytes(state, state.range(0)); }

}  // namespace

// Each floor is registered before the rows it bounds and uses the same arguments. Lane counts 1, 8
// and 64 match the encode and decode rows, and 8 MiB and 16 MiB match the one-lane and two-lane
// large-image encodes.
BENCHMARK(BM_MemcpyObservationBytes)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_LeavesEncode)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_LeavesDecode)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_LeavesEncodeUnstacked)->Arg(8)->Arg(64);
BENCHMARK(BM_MemcpyLargeImageBytes)->Arg(kLargeImageBytes)->Arg(2 * kLargeImageBytes);
BENCHMARK(BM_LargeImageEncode);
BENCHMARK(BM_LargeImageEncodeTwoLanesCopied);
BENCHMARK(BM_LargeImageDecode);
