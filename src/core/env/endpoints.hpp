// Front door of the environment endpoints: the interface the environment server serves, the
// lane endpoint (scalar environments one per lane thread) and the vector endpoint (one
// vectorized environment behind a lock), with the reply checks and conformance policy they share.
#pragma once

#include "core/env/conformance_checker.hpp"
#include "core/env/endpoint_failure.hpp"
#include "core/env/endpoint_reply_checks.hpp"
#include "grpc/env/server/server.hpp"
#include "core/env/episode_record.hpp"
#include "core/env/lanes/lanes.hpp"
#include "core/env/vector_endpoint.hpp"
#include "core/env/vector_env.hpp"
