/*
 * Runs the docker commands that inspect, stop and remove a sandbox container. Each goes through
 * run_docker, which adds context when docker cannot be started, and then reads the exit status and
 * stderr. A container that no longer exists is recognized from docker's stderr wording and treated
 * as absent or already removed. The parsers turn docker's text into a ContainerState or a port,
 * and stop_sandbox_container calls inspect, stop and rm in that order.
 */
#include "sandbox/docker_commands.hpp"

#include <charconv>

#include "base/unicode.hpp"
#include "sandbox/command_runner.hpp"
#include "sandbox/decimal_text.hpp"

namespace tovrel::sandbox {

namespace {

// The lines are status, exit code, then the error message, which may itself span lines;
// parse_container_state relies on this order.
constexpr std::string_view state_template = "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}";

// Only a failure to start docker becomes an error here; each caller judges a nonzero exit itself.
std::expected<CommandOutput, ErrorChain> run_docker(std::vector<std::string> args, std::string_view context) {
  auto output = run_command(docker_program, args);
  if (!output) return std::unexpected(std::move(output.error()).context(std::string(context)));
  return output;
}

}  // namespace

// Gives, for example, "container state: status=exited, exit_code=1", with ", error=..." only when
// docker reported one.
std::string container_state_text(const ContainerState& state) {
  std::string text = "container state: status=" + state.status + ", exit_code=" +
                     (state.exit_code ? std::to_string(*state.exit_code) : std::string("unknown"));
  if (!state.error.empty()) text += ", error=" + state.error;
  return text;
}

// An empty status line is an error, but a missing or blank code line just leaves exit_code unset.
// The code is read as a signed 32-bit value, so a negative code is accepted; one leading '+' is
// dropped, and anything else that does not parse fully is refused with its cause.
std::expected<ContainerState, ErrorChain> parse_container_state(std::string_view output) {
  const std::string decoded = decode_lossy(output);
  const std::vector<std::string_view> lines = split_lines(decoded);
  ContainerState state;
  if (!lines.empty()) state.status = std::string(unicode::trim_white_space(lines[0]));
  if (state.status.empty()) return std::unexpected(ErrorChain("docker inspect did not report container status"));
  const std::string_view code = lines.size() > 1 ? unicode::trim_white_space(lines[1]) : std::string_view();
  if (!code.empty()) {
    std::string_view digits = code;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
      const std::string reason = error == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                                          : "invalid digit found in string";
      return std::unexpected(ErrorChain(reason).context("docker inspect reported invalid container exit code"));
    }
    state.exit_code = value;
  }
  std::string error;
  // Every line after the second is rejoined with newlines, so a multi-line error survives, and is
  // then trimmed as a whole.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) error += '\n';
    error += lines[i];
  }
  state.error = std::string(unicode::trim_white_space(error));
  return state;
}

// Gives an empty optional rather than an error when docker reports no such object, so callers can
// tell a vanished container from a failed inspect.
std::expected<std::optional<ContainerState>, ErrorChain> inspect_container_state(std::string_view container) {
  auto output = run_docker({"inspect", "--format", std::string(state_template), std::string(container)},
                           "failed to inspect docker container");
  if (!output) return std::unexpected(std::move(output.error()));
  if (!output->status.success()) {
    if (is_missing_object(output->err())) return std::nullopt;
    return std::unexpected(ErrorChain("docker inspect failed: " + output_text(output->err())));
  }
  auto state = parse_container_state(output->out());
  if (!state) return std::unexpected(std::move(state.error()));
  return std::optional<ContainerState>(std::move(*state));
}

// Any nonzero exit counts as no such image, whatever stderr says; the id is the trimmed output.
std::expected<std::optional<std::string>, ErrorChain> lookup_image_id(std::string_view image) {
  auto output = run_docker({"image", "inspect", "--format", "{{.Id}}", std::string(image)},
                           "failed to inspect docker image id");
  if (!output) return std::unexpected(std::move(output.error()));
  if (!output->status.success()) return std::nullopt;
  return std::optional<std::string>(output_text(output->out()));
}

std::expected<std::uint16_t, ErrorChain> parse_published_port(std::string_view output) {
  const std::string decoded = decode_lossy(output);
  for (std::string_view line : split_lines(decoded)) {
    line = unicode::trim_white_space(line);
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view port_text = unicode::trim_white_space(line.substr(colon + 1));
    if (auto port = parse_unsigned_decimal(port_text, 65535)) return static_cast<std::uint16_t>(*port);
  }
  return std::unexpected(ErrorChain("could not parse published port from docker port output: " + decoded));
}

// Asks docker for the host side of the container port that docker_run_command publishes.
std::expected<std::uint16_t, ErrorChain> published_port(std::string_view container) {
  auto output = run_docker({"port", std::string(container), "50051"}, "failed to read published docker port");
  if (!output) return std::unexpected(std::move(output.error()));
  if (!output->status.success()) {
    return std::unexpected(ErrorChain("docker port failed: " + output_text(output->err())));
  }
  return parse_published_port(output->out());
}

// A container that is already gone counts as removed, so removal can be repeated.
std::expected<void, ErrorChain> remove_container(std::string_view container) {
  auto output = run_docker({"rm", std::string(container)}, "failed to remove docker container");
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status.success() || is_missing_object(output->err())) return {};
  return std::unexpected(ErrorChain("docker rm failed: " + output_text(output->err())));
}

// A missing container succeeds without stop or rm; any status other than running goes straight to
// rm. A stop that fails because the container vanished meanwhile still continues to rm, which
// accepts that it is gone.
std::expected<void, ErrorChain> stop_sandbox_container(std::string_view container) {
  auto state = inspect_container_state(container);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return {};
  if ((*state)->status == "running") {
    auto output = run_docker({"stop", std::string(container)}, "failed to stop docker container");
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success() && decode_lossy(output->err()).find("No such container") == std::string::npos) {
      return std::unexpected(ErrorChain("docker stop failed: " + output_text(output->err())));
    }
  }
  return remove_container(container);
}

}  // namespace tovrel::sandbox
