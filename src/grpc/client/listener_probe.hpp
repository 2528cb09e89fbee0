// Tells a connection attempt that failed because nothing listens (refused, no socket file,
// a name that does not resolve) from one that failed against a live server (a connection
// dropped during a connection storm, a full backlog). One plain connect per address, closed
// at once; blocks the calling thread for at most about a quarter of a second per address.
#pragma once

#include "grpc/client/channel_factory.hpp"

namespace tovrel::grpc_layer {

// True when every address of `target` refuses a connection outright (or none resolves);
// false when one accepts, or does not answer within the probe's short wait.
bool nothing_listens_at(const ChannelTarget& target);

}  // namespace tovrel::grpc_layer
