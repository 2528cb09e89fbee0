/*
 * Implements the pacing strategy and the `Runner` constructor. `PacedSelection` folds each
 * measured duration into a running average, and on every `select` either releases all waiting
 * groups or holds them until a deadline fixed when the hold begins. The constructor fills in
 * defaults: pass-through selection, empty space specs, and no-op hooks when none are given.
 */
#include "runtime/driver/runner.hpp"

namespace tovrel::runtime {

double PacedSelection::smoothed(double average, Duration elapsed) {
  const double sample = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Exponential average with weight 1/8, where the first sample is taken as is. Example: an
  // average of 800 with a sample of 1600 becomes 900.
  return average == 0.0 ? sample : average + (sample - average) / 8.0;
}

std::vector<std::size_t> PacedSelection::select(std::span<const std::size_t> waiting, std::size_t env_in_flight) {
  const bool model_slower = predict_ns_ > 0.0 && env_ns_ > 0.0 && predict_ns_ > env_ns_;
  if (env_in_flight == 0 || !model_slower) {
    hold_ends_.reset();
    return {waiting.begin(), waiting.end()};
  }
  const auto now = std::chrono::steady_clock::now();
  // The deadline is set once per hold. Later calls keep it even if `env_ns_` changes meanwhile.
  if (!hold_ends_) hold_ends_ = now + std::chrono::nanoseconds(static_cast<std::int64_t>(2.0 * env_ns_));
  if (now >= *hold_ends_) {
    hold_ends_.reset();
    return {waiting.begin(), waiting.end()};
  }
  return {};
}

Runner::Runner(RuntimeSessionSpec spec_in, EnvSide env_in, std::shared_ptr<ModelSide> model_in,
               std::shared_ptr<RuntimeHooks> hooks_in)
    : spec(std::move(spec_in)),
      env(std::move(env_in)),
      model(std::move(model_in)),
      selection_strategy(std::make_shared<PassThroughSelection>()),
      hooks(std::move(hooks_in)),
      action_space(std::make_shared<const SpaceSpec>()),
      observation_space(std::make_shared<const SpaceSpec>()) {
  // After construction `hooks` is never null.
  if (!hooks) hooks = std::make_shared<NoopHooks>();
}

}  // namespace tovrel::runtime
