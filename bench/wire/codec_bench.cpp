// Encode and decode of messages carrying one large bytes field, beside memcpy of the same
// bytes. Leaves decode as views of the payload, so their decode time must not grow with size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace {

using namespace tovrel;
using pb::spaces_v1::MetaValue;
using pb::spaces_v1::SpaceValue;

wire::ByteVector pattern(std::size_t size) {
  wire::ByteVector bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

SpaceValue one_leaf(std::size_t size) {
  SpaceValue value;
  value.leaves.push_back(wire::SharedBytes::adopt(pattern(size)));
  return value;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const auto source = pattern(static_cast<std::size_t>(state.range(0)));
  auto target = std::make_unique_for_overwrite<std::uint8_t[]>(source.size());
  for (auto _ : state) {
    std::memcpy(target.get(), source.data(), source.size());
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

// The baseline for decoding an owned bytes field: allocate, copy, free. The source starts
// 3 bytes into its buffer, as a field body after its key and length does.
void BM_CopyToNewVector(benchmark::State& state) {
  const auto source = pattern(static_cast<std::size_t>(state.range(0)) + 3);
  for (auto _ : state) {
    wire::ByteVector copy(source.begin() + 3, source.end());
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state);
}

// The gRPC path: the frame is sized from encoded_len and written once.
void BM_EncodeLeafInto(benchmark::State& state) {
  const SpaceValue value = one_leaf(static_cast<std::size_t>(state.range(0)));
  auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(wire::encoded_len(value));
  for (auto _ : state) {
    const std::size_t length = wire::encoded_len(value);
    benchmark::DoNotOptimize(wire::encode_into(value, {frame.get(), length}));
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

// Into a fresh vector each time: allocation and zero-filling included.
void BM_EncodeLeafToNewVector(benchmark::State& state) {
  const SpaceValue value = one_leaf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wire::encode_to_vector(value));
  set_bytes(state);
}

void BM_DecodeLeafZeroCopy(benchmark::State& state) {
  const auto payload = wire::SharedBytes::adopt(
      wire::encode_to_vector(one_leaf(static_cast<std::size_t>(state.range(0)))));
  for (auto _ : state) {
    auto decoded = wire::decode<SpaceValue>(payload);
    if (!decoded || decoded->leaves[0].data() < payload.data() ||
        decoded->leaves[0].data() >= payload.data() + payload.size()) {
      state.SkipWithError("leaf is not a view of the payload");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  set_bytes(state);
}

// A bytes field that the message owns is copied out of the payload, for contrast.
void BM_DecodeOwnedBytes(benchmark::State& state) {
  MetaValue value{.kind = pattern(static_cast<std::size_t>(state.range(0)))};
  const auto payload = wire::SharedBytes::adopt(wire::encode_to_vector(value));
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode<MetaValue>(payload));
  set_bytes(state);
}

pb::core_v1::EnvContract typical_contract() {
  using namespace pb::spaces_v1;
  pb::core_v1::EnvSpec spec{.id = "ALE/Breakout-v5"};
  SpaceSpec pixels{.shape = {210, 160, 3}, .dtype = DType::DTYPE_UINT8};
  pixels.spec = BoxSpec{.bounds = UniformBounds{{0}, {255}}};
  DictSpec dict;
  dict.keys = {"pixels", "lives"};
  dict.spaces = {pixels, SpaceSpec{.dtype = DType::DTYPE_INT64, .spec = DiscreteSpec{.n = 6}}};
  spec.observation_space = SpaceSpec{.spec = dict};
  spec.action_space = SpaceSpec{.dtype = DType::DTYPE_INT64, .spec = DiscreteSpec{.n = 4}};
  MetaMap metadata;
  metadata.entries["render_fps"] = MetaValue{.kind = std::int64_t{30}};
  metadata.entries["render_modes"] =
      MetaValue{.kind = MetaList{{MetaValue{.kind = std::string("rgb_array")}}}};
  spec.metadata = metadata;
  return {.spec = spec,
          .num_envs = 8,
          .render_mode = "rgb_array",
          .autoreset_mode = pb::core_v1::AutoresetMode::NEXT_STEP};
}

void BM_EncodeContract(benchmark::State& state) {
  const auto contract = typical_contract();
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    buffer.clear();
    wire::encode(contract, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_DecodeContract(benchmark::State& state) {
  const auto payload = wire::SharedBytes::adopt(wire::encode_to_vector(typical_contract()));
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode<pb::core_v1::EnvContract>(payload));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {4 << 10, 64 << 10, 1 << 20, 16 << 20}) b->Arg(size);
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_CopyToNewVector)->Apply(sizes);
BENCHMARK(BM_EncodeLeafInto)->Apply(sizes);
BENCHMARK(BM_EncodeLeafToNewVector)->Apply(sizes);
BENCHMARK(BM_DecodeLeafZeroCopy)->Apply(sizes);
BENCHMARK(BM_DecodeOwnedBytes)->Apply(sizes);
BENCHMARK(BM_EncodeContract);
BENCHMARK(BM_DecodeContract);

}  // namespace
