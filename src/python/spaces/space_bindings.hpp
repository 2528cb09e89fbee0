// Front door of the space bindings: the `SpaceSpec`, `Space` and `EnvContract` classes with
// their wrap and downcast helpers, and the conversions between gym spaces and space specs.
// Interpreter lock held for everything here.
#pragma once

#include "python/spaces/env_contract_object.hpp"
#include "python/spaces/gym_space_conversion.hpp"
#include "python/spaces/space_object.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/spaces/space_spec_to_gym.hpp"
