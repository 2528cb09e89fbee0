// Front door of the stream core: calls on gRPC's completion-queue API, run by threads of our
// own, shared by the servers and clients of every service.
//   - `CompletionTag` (completion_tag.hpp): what every queue hands back, the server's and the
//     clients' alike.
//   - The clients' one completion queue and who drives it (client_completion_queue.hpp): a
//     caller blocked on a reply drives it itself.
//   - `ClientStreamCore` (client_stream_core.hpp): one bidirectional client stream, with read
//     prefetch, a write queue, half-close and cancellation.
//   - `ClientSession` (client_session.hpp): the client end of a Join stream, the environment
//     and model clients' alike: replies sorted to their waiting requests by id, round trips,
//     and the stream's end reaching every request still waiting.
//   - `unary_call` (unary_call.hpp): one unary call awaited from a coroutine.
// The server side of a call (`ServerCall`) lives with the server, in grpc/server.
//
// A step, client side, from a Python caller (each arrow a plain call unless it says
// otherwise): the caller's thread encodes the request (`RemoteEnv`, `EnvClient::exchange`:
// request id, timings) -> `ClientStreamCore::write` starts gRPC's write right there -> the
// caller releases the interpreter lock and drives the client queue itself -> the read's
// completion arrives on that same thread: frame flag and size checks, decode, the pending
// request's waiter -> back in the caller's frame, the reply's checks and its Python objects.
// No other thread takes part unless another caller already drives the queue (then that one
// wakes it once) or nobody blocks (a client driven from an event loop: the queue's own thread
// completes the read and posts to that loop).
#pragma once

#include "grpc/stream/client_completion_queue.hpp"
#include "grpc/stream/client_session.hpp"
#include "grpc/stream/client_stream_core.hpp"
#include "grpc/stream/completion_tag.hpp"
#include "grpc/stream/unary_call.hpp"
