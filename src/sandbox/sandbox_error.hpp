// The one error every sandbox operation returns to its callers: a kind and a message,
// displayed with the kind's fixed prefix. A plain value.
#pragma once

#include <string>

#include "base/error_chain.hpp"

namespace tovrel::sandbox {

class SandboxError {
 public:
  enum class Kind { InvalidSource, InvalidOption, HfPolicy, HfResolve, WheelResolution, ImageBuild, ContainerStart, DockerCommand };

  SandboxError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static SandboxError source_error(std::string message) { return {Kind::InvalidSource, std::move(message)}; }
  static SandboxError option_error(std::string message) { return {Kind::InvalidOption, std::move(message)}; }
  static SandboxError policy_error(std::string message) { return {Kind::HfPolicy, std::move(message)}; }
  static SandboxError resolve_error(std::string message) { return {Kind::HfResolve, std::move(message)}; }
  static SandboxError wheel_error(std::string message) { return {Kind::WheelResolution, std::move(message)}; }

  // From a failure chain of the image build, of the start after it, or of stop and reap:
  // the full text under the step's kind, or, when the first operating-system error of the
  // chain is "not found" (no `docker` or `git` program), kind DockerCommand with
  // "docker CLI not found: " before the full text.
  static SandboxError image_build_error(const ErrorChain& failure);
  static SandboxError container_start_error(const ErrorChain& failure);
  static SandboxError docker_command_error(const ErrorChain& failure);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  std::string to_string() const;  // "invalid sandbox source: <message>", ...

  friend bool operator==(const SandboxError&, const SandboxError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tovrel::sandbox
