/*
 * Finds and removes sandbox containers whose owner is gone. reap_orphan_containers lists every
 * container labelled tovrel.sandbox=1 through docker ps with row_template, parses each line with
 * parse_sandbox_row and checks it with should_reap against this process's pid and PID namespace.
 * It then stops and removes each chosen container and collects the ids. stop_sandbox_env and
 * reap_sandbox_orphans turn ErrorChain failures into SandboxError, and stop_sandbox_env refuses a
 * reference outside docker's id and name grammar before running docker.
 */
#include "sandbox/orphan_reaper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "sandbox/command_runner.hpp"
#include "sandbox/container_launch.hpp"
#include "sandbox/decimal_text.hpp"
#include "sandbox/docker_commands.hpp"

namespace tovrel::sandbox {

namespace {

// Four '|'-separated fields. A container without one of these labels prints an empty field, which
// the parser treats as absent.
constexpr std::string_view row_template =
    R"({{.ID}}|{{.Label "tovrel.sandbox.owner-pid"}}|{{.Label "tovrel.sandbox.owner-pid-ns"}}|{{.State}})";

// A process counts as present when /proc has an entry for its pid.
bool process_exists(std::uint32_t pid) {
  struct stat info;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Every '|' splits the line, so "abc|123|ns|running" gives four pieces and "abc|123|running" gives
// three pieces with no namespace. An empty, non-numeric or over-UINT32_MAX pid leaves owner_pid
// unset instead of rejecting the row.
std::optional<SandboxRow> parse_sandbox_row(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t bar = line.find('|', start);
    pieces.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  SandboxRow row;
  row.id = std::string(unicode::trim_white_space(pieces[0]));
  if (auto pid = parse_unsigned_decimal(unicode::trim_white_space(pieces[1]), UINT32_MAX)) {
    row.owner_pid = static_cast<std::uint32_t>(*pid);
  }
  if (pieces.size() >= 4) {
    const std::string_view ns = unicode::trim_white_space(pieces[2]);
    if (!ns.empty()) row.owner_pid_ns = std::string(ns);
    row.state = std::string(unicode::trim_white_space(pieces[3]));
  } else {
    row.state = std::string(unicode::trim_white_space(pieces[2]));
  }
  if (row.id.empty() || row.state.empty()) return std::nullopt;
  return row;
}

// Docker's grammar of container ids and names (an optional leading '/' included). Anything
// else would reach docker's command line as it is, where a leading '-' is an option: "--help"
// makes every docker command print its help and succeed.
bool is_container_reference(std::string_view text) {
  // For example, "/box_1" and "a1.b-c" pass, while "-x", "_x", "/" and "" fail.
  if (text.starts_with('/')) text.remove_prefix(1);
  const auto alphanumeric = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alphanumeric(text.front())) return false;
  return std::ranges::all_of(text, [&](char c) { return alphanumeric(c) || c == '_' || c == '.' || c == '-'; });
}

// A container with no owner pid is reaped unless its state is "running" in any letter case. A
// container owned by this process, or recorded under another namespace or an unknown one, is kept,
// because its pid says nothing about this /proc. Any other container is reaped only when its pid
// has no /proc entry.
bool should_reap(const SandboxRow& row, const ReapContext& context) {
  if (!row.owner_pid) return !equals_ignoring_ascii_case(row.state, "running");
  if (*row.owner_pid == context.current_pid) return false;
  if (!row.owner_pid_ns || !context.current_pid_ns || *row.owner_pid_ns != *context.current_pid_ns) return false;
  return !process_exists(*row.owner_pid);
}

std::expected<std::vector<std::string>, ErrorChain> reap_orphan_containers() {
  auto output = run_command(docker_program, {"ps", "--all", "--no-trunc", "--filter", "label=tovrel.sandbox=1",
                                             "--format", std::string(row_template)});
  if (!output) return std::unexpected(std::move(output.error()).context("failed to list tovrel sandbox containers"));
  if (!output->status.success()) return std::unexpected(ErrorChain("docker ps failed: " + output_text(output->err())));
  const std::string listing = decode_lossy(output->out());
  const ReapContext context{static_cast<std::uint32_t>(::getpid()), owner_pid_namespace()};
  std::vector<std::string> removed;
  for (std::string_view line : split_lines(listing)) {
    auto row = parse_sandbox_row(line);
    if (!row || !should_reap(*row, context)) continue;
    // A failure to stop or remove a container is dropped, so one container that cannot be removed
    // does not end the sweep. Its id is simply left out of the result.
    if (stop_sandbox_container(row->id)) removed.push_back(row->id);
  }
  return removed;
}

std::expected<void, SandboxError> stop_sandbox_env(std::string_view container_id) {
  // The reference is checked first, so an option-like text such as "--help" never reaches docker.
  if (!is_container_reference(container_id)) {
    return std::unexpected(SandboxError::option_error(
        "container_id must be a container id or name, got " + unicode::quoted(container_id)));
  }
  auto stopped = stop_sandbox_container(container_id);
  if (!stopped) return std::unexpected(SandboxError::docker_command_error(stopped.error()));
  return {};
}

std::expected<std::vector<std::string>, SandboxError> reap_sandbox_orphans() {
  auto removed = reap_orphan_containers();
  if (!removed) return std::unexpected(SandboxError::docker_command_error(removed.error()));
  return std::move(*removed);
}

}  // namespace tovrel::sandbox
