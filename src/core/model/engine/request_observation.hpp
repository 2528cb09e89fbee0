// The decoder of a spec-less predict's observation: the request's wire value as one
// environment value per lane, read against the route's observation space. Called by model
// workers before they take any lock of their own. Any thread.
#pragma once

#include <vector>

#include "core/model/engine/model_worker.hpp"

namespace tovrel::model {

// No observation gives no lanes unless `required`. Callers check first that the route has
// an observation space (a worker reports its absence in its own words). Failures are
// internal errors with the decoder's text.
ModelResult<std::vector<ValueTree>> decode_request_observation(const ValidatedPredict& request, bool required);

}  // namespace tovrel::model
