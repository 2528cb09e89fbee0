// Front door of the environment endpoints: the lane endpoint (scalar environments one per
// lane thread) and the vector endpoint (one vectorized environment behind a lock), the
// environment interfaces they drive (`ScalarEnv`, `VectorEnv`), their outcomes and the
// conformance policy. Both implement `EnvEndpoint`, the interface the environment server
// serves (grpc/env/server). The request and reply checks both endpoint kinds share lie in detail/.
#pragma once

#include "core/env/conformance_checker.hpp"
#include "core/env/env_outcomes.hpp"
#include "core/env/episode_record.hpp"
#include "core/env/lanes/lanes.hpp"
#include "core/env/vector_endpoint.hpp"
#include "core/env/vector_env.hpp"
