// How a sandbox container is launched: the bootstrap payload (the contract with the Python
// package inside the image), the `docker run` arguments with the labels that orphan reaping
// reads, and the owning process's PID namespace. The payload travels in docker's own
// environment and is named by `--env TOVREL_BOOTSTRAP_JSON`, so it never shows on a command
// line (/proc/<pid>/cmdline is readable by every user). Pure except for reading a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/build_spec.hpp"

namespace tovrel::sandbox {

inline constexpr std::string_view bootstrap_variable = "TOVREL_BOOTSTRAP_JSON";
inline constexpr std::uint16_t container_port = 50051;

// {"spec":{"kind":...,...,"imports":[...],"kwargs":{...},"num_envs":N,"vectorization_mode":"sync"}}
std::string bootstrap_payload(const BuildSpec& spec);

// The target of /proc/self/ns/pid, e.g. "pid:[4026531836]"; nothing when it cannot be read.
std::optional<std::string> owner_pid_namespace();

struct DockerRunCommand {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_additions;
};

// run -d --cap-drop ALL --security-opt no-new-privileges, the labels, --env
// TOVREL_BOOTSTRAP_JSON, --name, -p 127.0.0.1:0:50051 and the image (19 arguments, 17
// without the namespace label); the payload is set in the environment of `docker` itself.
DockerRunCommand docker_run_command(std::string_view name, std::string_view image, std::string_view payload,
                                    std::uint32_t owner_pid, const std::optional<std::string>& pid_namespace);

}  // namespace tovrel::sandbox
