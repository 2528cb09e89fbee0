/*
 * Decodes a predict request's observation into one environment value per lane, using the attached
 * contract's observation space; every failure comes back as an internal error.
 */
#include "core/model/engine/request_observation.hpp"

#include "grpc/wire/leaves/leaf_decoder.hpp"

namespace tovrel::model {

ModelResult<std::vector<ValueTree>> decode_request_observation(const ValidatedPredict& request, bool required) {
  if (!request.observation) {
    if (!required) return std::vector<ValueTree>{};
    return std::unexpected(CoreError::internal(
        grpc_layer::ProtocolError::decode_error("predict request carries no observation").to_string()));
  }
  if (!request.env || !request.env->observation_space) {
    return std::unexpected(CoreError::internal("observation missing env contract; cannot decode"));
  }
  // The request's lane count tells the decoder how many values to split the observation into.
  auto decoded = wire::decode_space_value(*request.observation, *request.env->observation_space, request.lanes);
  if (!decoded) return std::unexpected(CoreError::internal(decoded.error().to_string()));
  return std::move(*decoded);
}

}  // namespace tovrel::model
