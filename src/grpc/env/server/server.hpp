// Front door of the environment service server: the endpoint interface it serves
// (`EnvEndpoint`, which src/core/env's lanes and vector endpoint implement), `EnvServer`
// over one endpoint, and the EnvService routes with their serve loop. What lies in detail/
// (reply checks, failure builders, deadlines, the inline task set) is the server's own.
//
// A step, server side (each arrow a plain call unless it says otherwise):
//   the thread driving the server's queue (an idle lane's own thread, else the server's
//   polling thread; see `ServerQueue`): AsyncNext hands over the read's completion ->
//   `ServerCall` checks the frame's flag and size -> the router decodes the request and finds
//   the session -> a lane-addressed request goes to a coroutine parked in the session's
//   `InlineTasks`, still on this thread -> the endpoint gets the command for each lane it
//   names -> each lane thread runs its environment (a Python lane takes its turn at the
//   interpreter lock) and encodes its part; the lane that read the request runs its own
//   command right after that completion, the others are handed theirs -> the lane that
//   finishes last resumes the request on its own thread: timings, episode checks, the reply's
//   encoding, and the write's start -> (gRPC) the write's completion comes back to whichever
//   thread drives the queue, which starts the next queued write, if any. A request naming no
//   lanes waits until none is in flight.
#pragma once

#include "grpc/env/server/env_endpoint.hpp"
#include "grpc/env/server/env_server.hpp"
#include "grpc/env/server/env_service.hpp"
