// Front door of the lane endpoint: scalar environments served one per lane thread.
#pragma once

#include "core/env/lanes/lane_command.hpp"
#include "core/env/lanes/lane_env.hpp"
#include "core/env/lanes/lane_thread.hpp"
#include "core/env/lanes/scalar_env.hpp"
