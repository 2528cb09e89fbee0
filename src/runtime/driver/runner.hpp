// `Runner`: the driver object of one route. The session spec, the environment side (cloned into
// every lane group), the model side (absent while a grouped predict holds it), the hooks, the
// selection strategy of grouped predicts and the route's per-run settings and once-only flags.
// Built once per route and consumed by `run_route`; touched only by the route task.
#pragma once

#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/driver/driver_sides.hpp"
#include "runtime/driver/runtime_hooks.hpp"
#include "runtime/driver/session_spec.hpp"

namespace tovrel::runtime {

// Chooses which waiting lane groups go into the next grouped predict, given their indices and
// the number of groups with an environment operation in flight.
class SelectionStrategy {
 public:
  virtual ~SelectionStrategy() = default;
  virtual std::vector<std::size_t> select(std::span<const std::size_t> waiting, std::size_t env_in_flight) = 0;
  // While the last `select` holds every waiting group back: the instant it lets them go. The
  // route wakes by then and asks again, so a hold ends on time even when nothing finishes.
  virtual std::optional<std::chrono::steady_clock::time_point> held_until() const { return std::nullopt; }
  // What the route measured: the time of each grouped predict and of each environment
  // operation, from start to the route seeing its outcome.
  virtual void predict_took(Duration) {}
  virtual void env_operation_took(Duration) {}
};

// Every waiting group, in group order: one grouped predict serves them all.
class PassThroughSelection final : public SelectionStrategy {
 public:
  std::vector<std::size_t> select(std::span<const std::size_t> waiting, std::size_t) override {
    return {waiting.begin(), waiting.end()};
  }
};

// Pass-through while the model answers faster than an environment operation takes. Once it is
// slower, groups whose observations come in while others of the round are still at the
// environment wait for those (for at most twice an operation's usual time, as it stood when
// the hold began), so that one call serves the round instead of one per arrival: a call that
// costs about the same for one lane as for eight then runs once per round. Grouping changes
// nothing but which lanes share a call.
class PacedSelection final : public SelectionStrategy {
 public:
  std::vector<std::size_t> select(std::span<const std::size_t> waiting, std::size_t env_in_flight) override;
  std::optional<std::chrono::steady_clock::time_point> held_until() const override { return hold_ends_; }
  void predict_took(Duration elapsed) override { predict_ns_ = smoothed(predict_ns_, elapsed); }
  void env_operation_took(Duration elapsed) override { env_ns_ = smoothed(env_ns_, elapsed); }

 private:
  static double smoothed(double average, Duration elapsed);

  double predict_ns_ = 0.0;  // 0: nothing measured yet
  double env_ns_ = 0.0;
  std::optional<std::chrono::steady_clock::time_point> hold_ends_;
};

struct Runner {
  Runner(RuntimeSessionSpec spec, EnvSide env, std::shared_ptr<ModelSide> model,
         std::shared_ptr<RuntimeHooks> hooks);

  RuntimeSessionSpec spec;
  EnvSide env;
  std::shared_ptr<ModelSide> model;  // absent while a grouped predict holds it
  std::shared_ptr<SelectionStrategy> selection_strategy;
  std::shared_ptr<RuntimeHooks> hooks;
  std::string cancel_reason = "cancelled by caller";
  std::shared_ptr<const SpaceSpec> action_space;
  std::shared_ptr<const SpaceSpec> observation_space;
  std::vector<std::string> pending_evictions;
  std::uint32_t prefetch_lead = 0;  // actions of a chunk still unsent when the next predict may start
  bool delivers_history = false;
  // The executor `run_route` is awaited on never runs two handlers at once.
  bool serial_executor = false;
  bool lockstep_discard_warned = false;
  bool trial_index_warned = false;
};

}  // namespace tovrel::runtime
