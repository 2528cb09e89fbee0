// TCP keep-alive on the sockets a client channel opens: the kernel probes a connection after
// 60 s without traffic, so a peer that vanished without a word (a powered-off host, a dropped
// route) is noticed even while HTTP/2 pings cannot get through. Unix-domain sockets are left
// as they are. Set once per channel at creation; gRPC applies it to every connection attempt.
#pragma once

#include <chrono>

namespace grpc {
class ChannelArguments;
}

namespace tovrel::grpc_layer {

inline constexpr std::chrono::seconds tcp_keepalive_idle{60};

// Adds the setting to `arguments` (replacing a socket mutator set before).
void set_tcp_keepalive(::grpc::ChannelArguments& arguments);

}  // namespace tovrel::grpc_layer
