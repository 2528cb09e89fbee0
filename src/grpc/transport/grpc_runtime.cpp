#include "grpc/transport/grpc_runtime.hpp"

#include <grpc/grpc.h>

namespace tovrel::grpc_layer {

void keep_grpc_running() {
  // The matching grpc_shutdown is deliberately never called.
  static const bool running = (grpc_init(), true);
  (void)running;
}

}  // namespace tovrel::grpc_layer
