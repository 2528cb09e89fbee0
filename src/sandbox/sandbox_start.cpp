/*
 * Starts one sandbox container and waits for its server. The build spec is resolved, stale
 * containers are reaped on a best-effort basis and the image is built; then the container is run
 * under a fresh random name, and its published port is read and polled for readiness. Each failure
 * returns a SandboxError, and once docker run has been called the failing path removes or stops
 * that container before returning. start_sandbox_env owns a private event loop, whose executor
 * only the readiness wait receives, and stops and joins it before returning the result.
 */
#include "sandbox/sandbox_start.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/async/event_loop.hpp"
#include "sandbox/container_launch.hpp"
#include "sandbox/docker_commands.hpp"
#include "sandbox/image_build.hpp"

namespace tovrel::sandbox {

namespace {

constexpr std::string_view log_target = "tovrel_sandbox";

std::expected<StartedSandbox, SandboxError> start_sandbox_task(const asio::any_io_executor& executor,
                                                               const SandboxSource& source,
                                                               const SandboxStartOptions& options,
                                                               const ReadinessTimings& timings,
                                                               const KeepGoing& keep_going) {
  auto spec = resolve_build_spec(source, options);
  if (!spec) return std::unexpected(std::move(spec.error()));

  // A failed reap never stops the start: it is logged at debug level and the build proceeds.
  if (auto reaped = reap_orphan_containers(); !reaped) {
    log::emit(log_target, log::Level::debug, "orphan reap before sandbox start failed: " + reaped.error().full_text());
  }

  auto image = build_sandbox_image(*spec, keep_going);
  if (!image) return std::unexpected(SandboxError::image_build_error(image.error()));

  // The name is random on every call, so two starts of the same source are given different names.
  const std::string name = sandbox_container_name(spec->resolved_source);
  const std::string payload = bootstrap_payload(*spec);
  const DockerRunCommand command =
      docker_run_command(name, *image, payload, static_cast<std::uint32_t>(::getpid()), owner_pid_namespace());
  auto run = run_command(docker_program, command.args, RunOptions{command.env_additions, std::nullopt, std::nullopt});
  if (!run) return std::unexpected(SandboxError::container_start_error(run.error().context("failed to start docker container")));
  // docker ran but exited non-zero: any container it created is removed by name, and the command's
  // output goes into the error.
  if (!run->status.success()) {
    (void)remove_container(name);
    return std::unexpected(SandboxError::container_start_error(ErrorChain("docker run failed:\n" + output_description(*run))));
  }
  // The run's standard output text is taken as the container id that every later docker call uses.
  const std::string container_id = output_text(run->out());

  auto port = published_port(container_id);
  if (!port) {
    // A container that exits within milliseconds has no port to read: the cause is in its
    // state and logs, reported as a slower failure's are.
    ErrorChain failure = port.error();
    // When the container has already exited, the bare port error is replaced by the fuller report
    // that a readiness failure builds below.
    if (auto state = exited_container_state(container_id)) {
      failure = ErrorChain(readiness_failure_report(container_id, name, ErrorChain(exited_before_ready_message(*state)),
                                                    package_hint(spec->package)));
    }
    (void)stop_sandbox_container(container_id);
    return std::unexpected(SandboxError::container_start_error(failure));
  }
  const std::string address = fmt::format("tcp://127.0.0.1:{}", *port);

  if (auto ready = wait_until_ready(executor, address, container_id, timings, keep_going); !ready) {
    const std::string report = readiness_failure_report(container_id, name, ready.error(), package_hint(spec->package));
    (void)stop_sandbox_container(container_id);
    return std::unexpected(SandboxError::container_start_error(ErrorChain(report)));
  }
  // Both texts are returned: the source as requested, and the resolved one, whose Hugging Face
  // form always names the commit.
  return StartedSandbox{source.to_string(), spec->resolved_source.to_string(), address, container_id};
}

}  // namespace

// The 16 random bytes get the version-4 and variant bits and are then written as 32 lower-case hex
// digits; a source slugged "cartpole-v1" yields "tovrel-sandbox-cartpole-v1-" followed by those
// digits.
std::string sandbox_container_name(const ResolvedSandboxSource& source) {
  std::array<std::uint8_t, 16> bytes;
  ::arc4random_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string name = "tovrel-sandbox-" + source_slug(source) + "-";
  for (std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(name), "{:02x}", byte);
  return name;
}

std::optional<std::string> package_hint(const PackageInstall& package) {
  const auto* pip = std::get_if<PipPackage>(&package);
  // Only a pip install gets a hint; any other package form returns nullopt.
  if (!pip) return std::nullopt;
  return "the container installed " + pip->spec +
         " from PyPI; if your host tovrel is a source/editable build, pass tovrel_package=\"local\" so the container "
         "uses your wheel";
}

std::expected<StartedSandbox, SandboxError> start_sandbox_env(const SandboxSource& source,
                                                              const SandboxStartOptions& options,
                                                              const ReadinessTimings& timings,
                                                              const KeepGoing& keep_going) {
  std::unique_ptr<async::EventLoop> loop;
  try {
    // Creating the loop can throw std::system_error; that becomes a ContainerStart error carrying
    // the OS message of its code.
    loop = std::make_unique<async::EventLoop>(async::EventLoop::Options{"tovrel-sandbox", 2});
  } catch (const std::system_error& error) {
    return std::unexpected(SandboxError(SandboxError::Kind::ContainerStart,
                                        "failed to create runtime: " + ErrorChain::os_error(error.code().value()).message()));
  }
  auto started = start_sandbox_task(loop->executor(), source, options, timings, keep_going);
  // The loop is stopped and joined before returning, so none of its work runs after this call
  // returns.
  loop->stop();
  loop->join();
  return started;
}

}  // namespace tovrel::sandbox
