// Front door of the environment service server: `EnvServer` over an `EnvEndpoint`, the
// EnvService wrapper and its serve loop, and the checks and conversions the server applies
// to requests and replies.
#pragma once

#include "core/env/env_endpoint.hpp"
#include "grpc/env/episode/episode_tracker.hpp"
#include "grpc/env/server/env_server.hpp"
#include "grpc/env/server/env_service.hpp"
#include "grpc/env/server/error_reply.hpp"
#include "grpc/env/server/reply_checks.hpp"
#include "grpc/env/server/run_with_deadline.hpp"
#include "grpc/env/server/token_check.hpp"
