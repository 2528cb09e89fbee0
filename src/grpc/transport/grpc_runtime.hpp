// Keeps gRPC's process-wide runtime up from the first server or channel until the process
// exits. Without it the library shuts down whenever its last object goes, which can block
// the thread dropping that object for seconds, and starts up again for the next one.
// Thread-safe; costs one check after the first call.
#pragma once

namespace tovrel::grpc_layer {

void keep_grpc_running();

}  // namespace tovrel::grpc_layer
