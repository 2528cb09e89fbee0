// Front door of the model engine: the served-model interface and its engine, the adapter
// resolver, the model-worker interface that the Python bindings implement, the value
// mapping between environment and model values, and the checks and encodings of model
// requests and replies that the model server and the local model share, and the close behind
// the model's lock that both runs end with.
#pragma once

#include "core/model/engine/adapter_resolver.hpp"
#include "core/model/engine/gated_close.hpp"
#include "core/model/engine/model_engine.hpp"
#include "core/model/engine/model_request.hpp"
#include "core/model/engine/model_worker.hpp"
#include "core/model/engine/predict_body.hpp"
#include "core/model/engine/request_observation.hpp"
#include "core/model/engine/route_adapter.hpp"
#include "core/model/engine/value_mapping.hpp"
