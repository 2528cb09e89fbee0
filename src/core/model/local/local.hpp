// Front door of the local model run's environment side: `LocalEnvSide` and the
// environment-failure error it reports.
#pragma once

#include "core/model/local/local_env_side.hpp"
#include "core/model/local/runtime_env_failure.hpp"
