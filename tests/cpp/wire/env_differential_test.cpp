// Every message of tovrel.env.v1 against libprotobuf: random messages both ways, lengths
// equal to the bytes written, and byte equality wherever both write fields in number order.
#include "differential_harness.hpp"

#include "grpc/wire/messages/env_v1.hpp"
#include "tovrel/env/v1/env.pb.h"

namespace {

namespace ours = tovrel::pb::env_v1;
namespace official = tovrel::env::v1;
using wire_test::WirePair;
using wire_test::WirePairAnyOrder;

using EnvTypes = ::testing::Types<
    WirePair<ours::HandshakeRequest, official::HandshakeRequest>,
    WirePair<ours::HandshakeResponse, official::HandshakeResponse>,
    WirePair<ours::ShutdownRequest, official::ShutdownRequest>,
    WirePair<ours::ShutdownResponse, official::ShutdownResponse>,
    // The kind oneof goes first on our side; libprotobuf writes strictly by number.
    WirePairAnyOrder<ours::JoinRequest, official::JoinRequest>,
    WirePairAnyOrder<ours::JoinResponse, official::JoinResponse>,
    WirePair<ours::ResetRequest, official::ResetRequest>,
    WirePair<ours::StepRequest, official::StepRequest>,
    WirePair<ours::RenderRequest, official::RenderRequest>,
    WirePair<ours::CloseEnvsRequest, official::CloseEnvsRequest>,
    WirePair<ours::ConfigureEnvRequest, official::ConfigureEnvRequest>,
    WirePair<ours::ResetResponse, official::ResetResponse>,
    WirePair<ours::StepResponse, official::StepResponse>,
    WirePair<ours::RenderResponse, official::RenderResponse>,
    WirePair<ours::CloseEnvsResponse, official::CloseEnvsResponse>,
    WirePair<ours::ConfigureEnvResponse, official::ConfigureEnvResponse>,
    WirePair<ours::EnvError, official::EnvError>,
    WirePair<ours::EpisodeMetadata, official::EpisodeMetadata>>;

INSTANTIATE_TYPED_TEST_SUITE_P(Env, WireDifferential, EnvTypes);

}  // namespace
