// Front door of the Python value codecs: Python objects to and from the values of one space
// (value_encoder.hpp, value_decoder.hpp), the batched values of vector environments
// (batched_values.hpp) and metadata to Python (metadata_to_python.hpp). Every function runs
// on the caller's thread with the interpreter lock held and keeps no state between calls.
#pragma once

#include "python/values/array_leaf_encoder.hpp"
#include "python/values/batched_values.hpp"
#include "python/values/metadata_to_python.hpp"
#include "python/values/numpy_support.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"
