// Every message of tovrel.model.v1 against libprotobuf: random messages both ways, lengths
// equal to the bytes written, and byte equality wherever both write fields in number order.
#include "differential_harness.hpp"

#include "grpc/wire/messages/model_v1.hpp"
#include "tovrel/model/v1/model.pb.h"

namespace {

namespace ours = tovrel::pb::model_v1;
namespace official = tovrel::model::v1;
using wire_test::WirePair;
using wire_test::WirePairAnyOrder;

using ModelTypes = ::testing::Types<
    WirePair<ours::HandshakeRequest, official::HandshakeRequest>,
    WirePair<ours::HandshakeResponse, official::HandshakeResponse>,
    WirePair<ours::ShutdownRequest, official::ShutdownRequest>,
    WirePair<ours::ShutdownResponse, official::ShutdownResponse>,
    // The kind oneof goes first on our side; libprotobuf writes strictly by number.
    WirePairAnyOrder<ours::JoinRequest, official::JoinRequest>,
    WirePairAnyOrder<ours::JoinResponse, official::JoinResponse>,
    WirePair<ours::AdapterContext, official::AdapterContext>,
    WirePair<ours::ResolveAdapterRequest, official::ResolveAdapterRequest>,
    WirePair<ours::ResolveAdapterResponse, official::ResolveAdapterResponse>,
    WirePair<ours::ObservationHistoryNeeds, official::ObservationHistoryNeeds>,
    WirePair<ours::EpisodeInfo, official::EpisodeInfo>,
    WirePair<ours::ObservationHistoryFrame, official::ObservationHistoryFrame>,
    WirePair<ours::PredictRequest, official::PredictRequest>,
    WirePair<ours::PredictResponse, official::PredictResponse>,
    WirePair<ours::GroupedPredictRequest, official::GroupedPredictRequest>,
    WirePair<ours::GroupedPredictResponse, official::GroupedPredictResponse>,
    WirePair<ours::GroupedPredictResult, official::GroupedPredictResult>,
    WirePair<ours::ResetAdapterRequest, official::ResetAdapterRequest>,
    WirePair<ours::ReleaseAdapterRequest, official::ReleaseAdapterRequest>,
    WirePair<ours::CloseParticipantRequest, official::CloseParticipantRequest>,
    WirePair<ours::ResetAdapterResponse, official::ResetAdapterResponse>,
    WirePair<ours::ReleaseAdapterResponse, official::ReleaseAdapterResponse>,
    WirePair<ours::CloseParticipantResponse, official::CloseParticipantResponse>,
    WirePair<ours::ModelError, official::ModelError>>;

// Runs the typed WireDifferential suite once per pair. In each pair, the first type is our
// generated message and the second is the libprotobuf class for the same schema. JoinRequest and
// JoinResponse use WirePairAnyOrder because our encoder writes their kind oneof before
// lower-numbered fields. For example, a JoinResponse error arm goes out as key 0x52 (field 10)
// ahead of request_id's 0x2A (field 5), so the bytes cannot equal libprotobuf's number-ordered
// output.
INSTANTIATE_TYPED_TEST_SUITE_P(Model, WireDifferential, ModelTypes);

}  // namespace
