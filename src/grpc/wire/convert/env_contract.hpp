// `EnvContract`: what an environment endpoint serves (its id, spaces, metadata, render mode,
// autoreset mode and lane count), the one in-memory record behind both the wire `EnvSpec`
// and the wire `EnvContract`. A plain value that owns its specs; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/wire/convert/metadata.hpp"
#include "spaces/spaces.hpp"

namespace tovrel {

// Numbered as on the wire.
enum class AutoresetMode : std::uint8_t {
  Unspecified = 0,
  NextStep = 1,
  SameStep = 2,
  Disabled = 3,
};

// "UNSPECIFIED", "NEXT_STEP", "SAME_STEP" or "DISABLED".
std::string_view autoreset_mode_name(AutoresetMode mode) noexcept;

struct EnvContract {
  std::optional<Metadata> metadata;
  std::string id;
  std::string render_mode;  // empty: no render mode
  std::optional<SpaceSpec> action_space;
  std::optional<SpaceSpec> observation_space;
  AutoresetMode autoreset_mode = AutoresetMode::Unspecified;
  std::uint32_t num_envs = 0;

  friend bool operator==(const EnvContract&, const EnvContract&) = default;
};

}  // namespace tovrel
