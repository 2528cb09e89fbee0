// The adapter spec documents, the front door of src/adapters/spec: environment tags and
// model specs with their value types (numbers, ranges, encodings, rotation literals),
// action declarations and state parts; reading them from JSON text with the system's
// messages, writing their normal form; the record checks, the role registry, the gates,
// node paths and advisories; and the rotation maths (matrices and conversions between the
// encodings). Everything here is pure and may be called from any thread.
#pragma once

#include "adapters/spec/action_wire.hpp"
#include "adapters/spec/advisory.hpp"
#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/json_value.hpp"
#include "adapters/spec/model_spec.hpp"
#include "adapters/spec/node_path.hpp"
#include "adapters/spec/record_checks.hpp"
#include "adapters/spec/role_registry.hpp"
#include "adapters/spec/rotation.hpp"
#include "adapters/spec/spec_documents.hpp"
#include "adapters/spec/spec_gates.hpp"
#include "adapters/spec/spec_values.hpp"
