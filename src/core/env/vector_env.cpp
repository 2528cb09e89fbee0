/*
 * Supplies the refusal text for lane-subset resets and the default `reset_subset`, which lets an
 * empty index list through to the whole-vector `reset` and refuses any named lanes before the
 * environment is touched.
 */
#include "core/env/vector_env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovrel::core {

// The indices are joined with ", " inside the brackets, so {1, 3} reads "[1, 3]" and an empty list
// gives "[]".
std::string partial_reset_unsupported_message(const std::vector<std::int32_t>& env_indices) {
  return fmt::format(
      "partial reset of sub-envs [{}] is not supported by this environment. Per-lane reset is only available for "
      "an env that overrides `VectorEnv::reset_subset`. Use NEXT_STEP autoreset (the env resets done lanes "
      "itself), run with num_envs == 1, or ensure all lanes terminate on the same step so the whole vector resets "
      "together.",
      fmt::join(env_indices, ", "));
}

asio::awaitable<EnvResult<ResetOutcome>> VectorEnv::reset_subset(std::vector<std::int64_t> seeds,
                                                                 std::optional<Metadata> options,
                                                                 std::vector<std::int32_t> env_indices,
                                                                 std::int64_t timeout_ms) {
  // Any named lane is refused, even a list naming every lane; only the empty list reaches `reset`.
  if (!env_indices.empty()) {
    co_return std::unexpected(EnvServeError::runtime_error(partial_reset_unsupported_message(env_indices)));
  }
  // `env_indices` is empty here, which `reset` reads as every sub-environment.
  auto whole = reset(std::move(seeds), std::move(options), std::move(env_indices), timeout_ms);
  co_return co_await std::move(whole);
}

}  // namespace tovrel::core
