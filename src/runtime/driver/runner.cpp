#include "runtime/driver/runner.hpp"

namespace tovrel::runtime {

Runner::Runner(RuntimeSessionSpec spec_in, EnvSide env_in, std::shared_ptr<ModelSide> model_in,
               std::shared_ptr<RuntimeHooks> hooks_in)
    : spec(std::move(spec_in)),
      env(std::move(env_in)),
      model(std::move(model_in)),
      selection_strategy(std::make_shared<PassThroughSelection>()),
      hooks(std::move(hooks_in)),
      action_space(std::make_shared<const SpaceSpec>()),
      observation_space(std::make_shared<const SpaceSpec>()) {
  if (!hooks) hooks = std::make_shared<NoopHooks>();
}

}  // namespace tovrel::runtime
