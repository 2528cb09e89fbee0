// Front door of the environment service server: the endpoint interface it serves
// (`EnvEndpoint`, which src/core/env's lanes and vector endpoint implement), `EnvServer`
// over one endpoint, and the EnvService routes with their serve loop. What lies in detail/
// (request checks, error replies, deadlines, the token check) is the server's own.
#pragma once

#include "grpc/env/server/env_endpoint.hpp"
#include "grpc/env/server/env_server.hpp"
#include "grpc/env/server/env_service.hpp"
