/*
 * Forwards to the message writer's generic length arithmetic, for a MetaMap counted as a given
 * field number and for the bare bodies of EpisodeMetadata and ObservationHistoryFrame.
 */
#include "grpc/wire/encoded_lengths.hpp"

#include "grpc/wire/message_writer.hpp"

namespace tovrel::wire {

std::uint64_t meta_map_encoded_len(std::uint32_t field_number,
                                   const pb::spaces_v1::MetaMap& map) noexcept {
  return map_encoded_len(field_number, map.entries);
}

std::uint64_t episode_metadata_encoded_len(const pb::env_v1::EpisodeMetadata& metadata) noexcept {
  return encoded_len(metadata);
}

std::uint64_t observation_history_frame_encoded_len(
    const pb::model_v1::ObservationHistoryFrame& frame) noexcept {
  return encoded_len(frame);
}

}  // namespace tovrel::wire
