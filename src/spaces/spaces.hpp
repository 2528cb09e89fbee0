// The space library's front door: element types and scalars, tensors over shared storage,
// space specs with their checks and text form, value trees with their containment checks
// and the validation policy. Other subsystems include this header, not the files behind it.
#pragma once

#include "spaces/env_serve_error.hpp"
#include "spaces/scalar.hpp"
#include "spaces/space_spec.hpp"
#include "spaces/tensor/tensor.hpp"
#include "spaces/validation_error.hpp"
#include "spaces/validation_policy.hpp"
#include "spaces/value_check.hpp"
#include "spaces/value_tree.hpp"
