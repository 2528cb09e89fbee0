// What an environment side hands back from a reset or a step, before the endpoint checks and
// encodes it: per-lane values in lane order and one optional info map for the whole request.
// Plain values; any thread.
#pragma once

#include <optional>
#include <vector>

#include "core/env/episode_record.hpp"
#include "grpc/wire/convert/metadata.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::core {

struct StepOutcome {
  std::optional<Metadata> infos;
  std::vector<ValueTree> observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  std::vector<EpisodeRecord> completed_episodes;  // only what the environment itself reports
};

struct ResetOutcome {
  std::optional<Metadata> infos;
  std::vector<ValueTree> observations;
};

}  // namespace tovrel::core
