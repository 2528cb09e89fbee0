// Finding and removing sandbox containers whose owning process is gone: containers are
// listed by their labels, and one is removed when its owner pid (in this PID namespace)
// has no /proc entry, or when it has no owner pid and is not running. Containers of this
// process, of another namespace or of an unknown one are kept. Blocking; no event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_chain.hpp"
#include "sandbox/sandbox_error.hpp"

namespace tovrel::sandbox {

struct SandboxRow {
  std::string id;
  std::optional<std::uint32_t> owner_pid;
  std::optional<std::string> owner_pid_ns;
  std::string state;
  friend bool operator==(const SandboxRow&, const SandboxRow&) = default;
};

// One line of the listing ("id|pid|namespace|state", or "id|pid|state"); nothing for a line
// without an id, a state or enough pieces.
std::optional<SandboxRow> parse_sandbox_row(std::string_view line);

struct ReapContext {
  std::uint32_t current_pid;
  std::optional<std::string> current_pid_ns;
};

bool should_reap(const SandboxRow& row, const ReapContext& context);

// The ids removed, in the listing's order. A container that cannot be removed is skipped.
std::expected<std::vector<std::string>, ErrorChain> reap_orphan_containers();

// The entry points behind sandbox_stop_env and sandbox_reap_orphans.
std::expected<void, SandboxError> stop_sandbox_env(std::string_view container_id);
std::expected<std::vector<std::string>, SandboxError> reap_sandbox_orphans();

}  // namespace tovrel::sandbox
