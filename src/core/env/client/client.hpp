// Front door of the remote environment: `RemoteEnv` (also named `RemoteVectorEnv`) over one
// EnvService connection, and the conversions it shares with the lanes and the model side.
// The version-7 UUID texts it mints come from base/uuid_text.hpp.
//
// A step of `PyEnvClient` or `PyVectorEnvClient` crosses, each stage a plain call on the
// caller's thread, each check made once:
//   Python object (python/client): arguments, values, the blocking wait, CoreError to exception
//   -> `RemoteEnv` (here): turn-taking, action count, episode ids, lane counts of the reply,
//      GrpcError to CoreError
//   -> `EnvClient` (grpc/env/client): session state, request id, the reply's arm or its error
//      arm, the reply's timings
//   -> Join stream (grpc/env/stream): the reply matched to its request id, stream failures
//   -> `ClientStreamCore` (grpc/stream): gRPC's completion queue.
#pragma once

#include "core/env/client/remote_env.hpp"
#include "core/env/client/remote_env_conversions.hpp"
