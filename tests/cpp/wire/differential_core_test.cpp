// Every message of tovrel.spaces.v1, tovrel.core.v1 and grpc.health.v1 against libprotobuf.
#include "differential_harness.hpp"
#include "grpc/health/v1/health.pb.h"
#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/health_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "tovrel/core/v1/core.pb.h"
#include "tovrel/spaces/v1/spaces.pb.h"

namespace {

namespace ours_spaces = tovrel::pb::spaces_v1;
namespace ours_core = tovrel::pb::core_v1;
namespace ours_health = tovrel::pb::health_v1;
namespace official_spaces = tovrel::spaces::v1;
namespace official_core = tovrel::core::v1;
namespace official_health = grpc::health::v1;
using wire_test::WirePair;

using SpacesAndCoreTypes = ::testing::Types<
    WirePair<ours_spaces::SpaceSpec, official_spaces::SpaceSpec>,
    WirePair<ours_spaces::BoxSpec, official_spaces::BoxSpec>,
    WirePair<ours_spaces::UniformBounds, official_spaces::UniformBounds>,
    WirePair<ours_spaces::ElementwiseBounds, official_spaces::ElementwiseBounds>,
    WirePair<ours_spaces::DiscreteSpec, official_spaces::DiscreteSpec>,
    WirePair<ours_spaces::MultiBinarySpec, official_spaces::MultiBinarySpec>,
    WirePair<ours_spaces::MultiDiscreteSpec, official_spaces::MultiDiscreteSpec>,
    WirePair<ours_spaces::TextSpec, official_spaces::TextSpec>,
    WirePair<ours_spaces::DictSpec, official_spaces::DictSpec>,
    WirePair<ours_spaces::TupleSpec, official_spaces::TupleSpec>,
    WirePair<ours_spaces::SpaceValue, official_spaces::SpaceValue>,
    WirePair<ours_spaces::MetaValue, official_spaces::MetaValue>,
    WirePair<ours_spaces::MetaList, official_spaces::MetaList>,
    WirePair<ours_spaces::MetaMap, official_spaces::MetaMap>,
    WirePair<ours_core::EnvSpec, official_core::EnvSpec>,
    WirePair<ours_core::EnvContract, official_core::EnvContract>,
    WirePair<ours_core::PeerInfo, official_core::PeerInfo>,
    WirePair<ours_core::HandshakeRequest, official_core::HandshakeRequest>,
    WirePair<ours_core::HandshakeResponse, official_core::HandshakeResponse>,
    WirePair<ours_core::ShutdownRequest, official_core::ShutdownRequest>,
    WirePair<ours_core::ShutdownResponse, official_core::ShutdownResponse>,
    WirePair<ours_health::HealthCheckRequest, official_health::HealthCheckRequest>,
    WirePair<ours_health::HealthCheckResponse, official_health::HealthCheckResponse>>;

// Runs both WireDifferential tests, OfficialToOursAndBack and OursToOfficialAndBack, for each of
// the 23 pairs above: 14 from spaces, 7 from core and 2 from health. Every pair is a plain
// WirePair, so byte_exact is true for all of them. In both directions, our encoding must equal
// libprotobuf's deterministic encoding byte for byte, on top of the semantic comparison. Each test
// runs differential_rounds() seeds per type, so a mismatch is reported with the seed that
// reproduces it. A message whose encoder writes fields in another order than ascending field
// numbers would have to move to WirePairAnyOrder before it could be listed here.
INSTANTIATE_TYPED_TEST_SUITE_P(SpacesCoreHealth, WireDifferential, SpacesAndCoreTypes);

}  // namespace
