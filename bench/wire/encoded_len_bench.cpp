// encoded_len of a 64-lane step reply beside encoding it into a preallocated frame (the gRPC
// path). The runtime driver counts bytes per step from encoded_len, so it must stay far
// cheaper than writing the message: its cost follows the number of fields, not their bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/encoded_lengths.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::pb;

constexpr std::uint32_t kLanes = 64;

wire::SharedBytes slab(std::size_t size) {
  wire::ByteVector bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return wire::SharedBytes::adopt(std::move(bytes));
}

spaces_v1::MetaMap info(std::uint32_t lane) {
  spaces_v1::MetaMap map;
  map.entries["lane"].kind = std::int64_t{lane};
  map.entries["x_position"].kind = 0.25 * lane;
  map.entries["is_success"].kind = lane % 2 == 0;
  return map;
}

// A step reply for 64 lanes whose observation is one leaf of `observation_bytes_per_lane`
// bytes per lane, with rewards, masks, lane indices, infos and two completed episodes.
env_v1::JoinResponse step_reply(std::size_t observation_bytes_per_lane) {
  env_v1::StepResponse step;
  step.observation = spaces_v1::SpaceValue{{slab(observation_bytes_per_lane * kLanes)}};
  for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
    step.rewards.push_back(0.5 * lane - 3.0);
    step.terminated_mask.push_back(lane % 17 == 0);
    step.truncated_mask.push_back(0);
    step.env_indices.push_back(lane);
  }
  spaces_v1::MetaMap infos;
  spaces_v1::MetaList per_lane;
  for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
    per_lane.items.emplace_back().kind = info(lane);
  }
  infos.entries["per_lane"].kind = std::move(per_lane);
  step.infos = std::move(infos);
  for (std::uint32_t lane : {0u, 17u}) {
    env_v1::EpisodeMetadata episode;
    episode.episode_id = "episode-" + std::to_string(lane);
    episode.seed = 1234 + lane;
    episode.env_index = lane;
    episode.step_count = 1000;
    episode.cumulative_reward = 250.5;
    episode.terminated = true;
    episode.start_timestamp_ns = 1'700'000'000'000'000'000;
    episode.end_timestamp_ns = 1'700'000'005'000'000'000;
    episode.final_info = info(lane);
    step.completed_episodes.push_back(std::move(episode));
  }
  env_v1::JoinResponse reply;
  reply.kind = std::move(step);
  reply.request_id = "request-000123";
  reply.endpoint_total_ns = 1'250'000;
  reply.user_ns = 1'000'000;
  reply.queue_ns = 2'000;
  return reply;
}

void BM_StepReplyEncodedLen(benchmark::State& state) {
  const auto reply = step_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wire::encoded_len(reply));
  state.counters["bytes"] = static_cast<double>(wire::encoded_len(reply));
}

void BM_StepReplyEncode(benchmark::State& state) {
  const auto reply = step_reply(static_cast<std::size_t>(state.range(0)));
  const std::size_t length = wire::encoded_len(reply);
  auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(length);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::encode_into(reply, {frame.get(), wire::encoded_len(reply)}));
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(length);
}

// The named operation the driver calls per completed episode.
void BM_EpisodeMetadataEncodedLen(benchmark::State& state) {
  const auto reply = step_reply(4);
  const auto& episode = std::get<env_v1::StepResponse>(reply.kind).completed_episodes.front();
  for (auto _ : state) benchmark::DoNotOptimize(wire::episode_metadata_encoded_len(episode));
}

// Observation bytes per lane: 17 float32 (a state vector), and 84x84x3 uint8 (an image).
BENCHMARK(BM_StepReplyEncodedLen)->Arg(68)->Arg(84 * 84 * 3);
BENCHMARK(BM_StepReplyEncode)->Arg(68)->Arg(84 * 84 * 3);
BENCHMARK(BM_EpisodeMetadataEncodedLen);

}  // namespace
