// Front door of the client channels: session endpoint texts parsed into what a client dials
// (dial_target.hpp), and the channels both the environment and the model clients dial with
// (channel_factory.hpp).
#pragma once

#include "grpc/client/channel_factory.hpp"
#include "grpc/client/dial_target.hpp"
