// Front door of the handshake layer: protocol identifier and workflow editions, the
// session floor, peer description and its override, capabilities and the handshake builders.
#pragma once

#include "grpc/protocol/capabilities.hpp"
#include "grpc/protocol/floor.hpp"
#include "grpc/protocol/handshake.hpp"
#include "grpc/protocol/peer_info.hpp"
#include "grpc/protocol/workflow_edition.hpp"
