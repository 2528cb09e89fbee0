// Front door of the transport pieces every gRPC server and client here shares: message bodies
// between gRPC's byte buffers and the codec (byte_buffer_bridge.hpp), a call's metadata as
// plain text pairs (call_metadata.hpp), gRPC's process-wide runtime kept up
// (grpc_runtime.hpp) and per-service message limits (message_limits.hpp).
#pragma once

#include "grpc/transport/byte_buffer_bridge.hpp"
#include "grpc/transport/call_metadata.hpp"
#include "grpc/transport/grpc_runtime.hpp"
#include "grpc/transport/message_limits.hpp"
