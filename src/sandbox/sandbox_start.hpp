// The sandbox's front door: `start_sandbox_env` resolves the build specification, reaps
// orphaned containers, builds or reuses the image, runs one labelled container and waits
// until its environment server answers a Handshake, returning its loopback address. A start
// that fails after `docker run` stops and removes its container first. Each start uses a
// private event loop of its own, dropped before it returns; blocks the calling thread.
#pragma once

#include <expected>
#include <string>

#include "sandbox/build_spec.hpp"
#include "sandbox/orphan_reaper.hpp"
#include "sandbox/readiness.hpp"
#include "sandbox/sandbox_error.hpp"
#include "sandbox/sandbox_source.hpp"

namespace tovrel::sandbox {

struct StartedSandbox {
  std::string requested_source;
  std::string resolved_source;
  std::string address;  // "tcp://127.0.0.1:<port>"
  std::string container_id;
};

// `keep_going` is asked during the image build and the readiness wait; once it answers false
// the start stops there, removes any container it ran, and fails.
std::expected<StartedSandbox, SandboxError> start_sandbox_env(const SandboxSource& source,
                                                              const SandboxStartOptions& options,
                                                              const ReadinessTimings& timings = {},
                                                              const KeepGoing& keep_going = {});

// "tovrel-sandbox-<slug>-<32 hex digits of a random version-4 UUID>".
std::string sandbox_container_name(const ResolvedSandboxSource& source);

// The hint of a failed readiness wait when the image installed tovrel from the index.
std::optional<std::string> package_hint(const PackageInstall& package);

}  // namespace tovrel::sandbox
