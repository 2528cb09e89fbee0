/*
 * Gives each SandboxError kind its display prefix and turns failure chains from docker steps into
 * SandboxError values. A chain whose first operating-system error is ENOENT is moved to
 * DockerCommand.
 */
#include "sandbox/sandbox_error.hpp"

#include <cerrno>
#include <string_view>

namespace tovrel::sandbox {

namespace {

std::string_view prefix(SandboxError::Kind kind) {
  // Every kind has a case; the empty return after the switch is reached only by a value outside
  // the enum.
  switch (kind) {
    case SandboxError::Kind::InvalidSource: return "invalid sandbox source: ";
    case SandboxError::Kind::InvalidOption: return "invalid sandbox option: ";
    case SandboxError::Kind::HfPolicy: return "hugging face source policy violation: ";
    case SandboxError::Kind::HfResolve: return "failed to resolve hugging face source: ";
    case SandboxError::Kind::WheelResolution: return "tovrel wheel resolution failed: ";
    case SandboxError::Kind::ImageBuild: return "sandbox image build failed: ";
    case SandboxError::Kind::ContainerStart: return "sandbox container failed to start: ";
    case SandboxError::Kind::DockerCommand: return "docker command failed: ";
  }
  return {};
}

SandboxError classify(SandboxError::Kind kind, const ErrorChain& failure) {
  // For example, a missing program during a build displays as "docker command failed: docker CLI
  // not found: ..." instead of under the build prefix.
  if (failure.first_os_error() == ENOENT) {
    return {SandboxError::Kind::DockerCommand, "docker CLI not found: " + failure.full_text()};
  }
  return {kind, failure.full_text()};
}

}  // namespace

SandboxError SandboxError::image_build_error(const ErrorChain& failure) { return classify(Kind::ImageBuild, failure); }
SandboxError SandboxError::container_start_error(const ErrorChain& failure) {
  return classify(Kind::ContainerStart, failure);
}
SandboxError SandboxError::docker_command_error(const ErrorChain& failure) {
  return classify(Kind::DockerCommand, failure);
}

std::string SandboxError::to_string() const {
  std::string text(prefix(kind_));
  text += message_;
  return text;
}

}  // namespace tovrel::sandbox
