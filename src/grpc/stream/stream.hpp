// Front door of the stream core: calls on gRPC's completion-queue API, run by threads of our
// own, shared by the servers and clients of every service.
//   - `CompletionTag` (completion_tag.hpp): what every queue hands back, the server's and the
//     clients' alike.
//   - The clients' one completion queue and who drives it (client_completion_queue.hpp): a
//     caller blocked on a reply drives it itself.
//   - `ClientStreamCore` (client_stream_core.hpp): one bidirectional client stream, with read
//     prefetch, a write queue, half-close and cancellation.
//   - `unary_call` (unary_call.hpp): one unary call awaited from a coroutine.
// The server side of a call (`ServerCall`) lives with the server, in grpc/server.
#pragma once

#include "grpc/stream/client_completion_queue.hpp"
#include "grpc/stream/client_stream_core.hpp"
#include "grpc/stream/completion_tag.hpp"
#include "grpc/stream/unary_call.hpp"
