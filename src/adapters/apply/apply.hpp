// The run-time side of adapter plans, the front door of src/adapters/apply: the observation
// transform over a frame history (images through the pipeline and resampler, states,
// texts, custom inputs), action application, chunk splitting and the value helpers they
// share. Pure over the plan; the frame history belongs to its caller.
#pragma once

#include "adapters/apply/action_application.hpp"
#include "adapters/apply/frame_history.hpp"
#include "adapters/apply/image_codec.hpp"
#include "adapters/apply/image_pipeline.hpp"
#include "adapters/apply/observation_transform.hpp"
#include "adapters/apply/resample.hpp"
#include "adapters/apply/state_assembly.hpp"
#include "adapters/apply/value_casts.hpp"
#include "adapters/payload/payload_value.hpp"
#include "adapters/spec/rotation.hpp"
