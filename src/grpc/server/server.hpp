// Front door of the gRPC server every service here is served by: `ServiceRoutes`, what one
// mounted service answers (service_routes.hpp); `ServerCall`, one call on the completion-queue
// API (server_call.hpp), whose reads say where they continue (read_resumption.hpp);
// `GrpcServer` over our own listening socket (grpc_server.hpp), whose completion queue idle
// threads of a service may drive (server_queue.hpp); and the one serve loop with
// its drain (serve_services.hpp). The routing of calls to services lies in detail/.
#pragma once

#include "grpc/server/grpc_server.hpp"
#include "grpc/server/read_resumption.hpp"
#include "grpc/server/serve_services.hpp"
#include "grpc/server/server_call.hpp"
#include "grpc/server/server_queue.hpp"
#include "grpc/server/service_routes.hpp"
