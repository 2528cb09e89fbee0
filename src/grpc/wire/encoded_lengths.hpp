// Exact encoded lengths that code outside the wire messages asks for by name (the runtime
// driver's byte metrics, the environment server's size logs). Pure arithmetic over field
// values, never an encoding; any thread; cost linear in the number of fields and entries.
#pragma once

#include <cstdint>

#include "grpc/wire/messages/env_v1.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace tovrel::wire {

// Bytes that `map` occupies when held as field `field_number` of a message: per entry the
// field's key, the entry's length prefix and its body. With field number 1 this is
// encoded_len of `map` itself; a caller counting a MetaMap nested as field k adds the key of
// k and the varint length of this result.
[[nodiscard]] std::uint64_t meta_map_encoded_len(std::uint32_t field_number,
                                                 const pb::spaces_v1::MetaMap& map) noexcept;

// encoded_len of one EpisodeMetadata, without key or length prefix. A caller counting a
// repeated field of them adds, per element, 1 plus the varint length of this value.
[[nodiscard]] std::uint64_t episode_metadata_encoded_len(
    const pb::env_v1::EpisodeMetadata& metadata) noexcept;

// encoded_len of one ObservationHistoryFrame, without key or length prefix; counted like
// episode_metadata_encoded_len for the history of a PredictRequest.
[[nodiscard]] std::uint64_t observation_history_frame_encoded_len(
    const pb::model_v1::ObservationHistoryFrame& frame) noexcept;

}  // namespace tovrel::wire
