// The sandbox's docker operations, each one blocking run of the `docker` program with a
// fixed argument list (never a daemon API). Each wraps a failure to start `docker` in its
// own message over the OS error, and a failed run in the texts callers show.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"

namespace tovrel::sandbox {

inline constexpr std::string_view docker_program = "docker";

struct ContainerState {
  std::string status;  // never empty: running, exited, dead, created...
  std::optional<std::int32_t> exit_code;
  std::string error;
  friend bool operator==(const ContainerState&, const ContainerState&) = default;
};

// "container state: status=<s>, exit_code=<code or unknown>[, error=<e>]".
std::string container_state_text(const ContainerState& state);
// Reads `docker inspect`'s three-line state output (status, exit code, error lines).
std::expected<ContainerState, ErrorChain> parse_container_state(std::string_view output);
// Nothing when the container does not exist.
std::expected<std::optional<ContainerState>, ErrorChain> inspect_container_state(std::string_view container);
// The image's id; nothing when there is no such image.
std::expected<std::optional<std::string>, ErrorChain> lookup_image_id(std::string_view image);
// The host port Docker published for container port 50051 (first line that gives one).
std::expected<std::uint16_t, ErrorChain> published_port(std::string_view container);
std::expected<std::uint16_t, ErrorChain> parse_published_port(std::string_view output);
// `docker rm`; a missing container counts as removed. A running one is not forced.
std::expected<void, ErrorChain> remove_container(std::string_view container);
// Stops the container when it runs, then removes it; a missing container is a success.
std::expected<void, ErrorChain> stop_sandbox_container(std::string_view container);

}  // namespace tovrel::sandbox
