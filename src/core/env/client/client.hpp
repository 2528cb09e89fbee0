// Front door of the remote environment: `RemoteEnv` (also named `RemoteVectorEnv`) over one
// EnvService connection, the conversions it shares with the lanes and the model side, and
// the version-7 UUID texts it mints.
#pragma once

#include "core/env/client/remote_env.hpp"
#include "core/env/client/remote_env_conversions.hpp"
#include "core/env/client/uuid_text.hpp"
