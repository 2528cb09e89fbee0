// Batched values of vector environments: one Python value for all lanes (arrays with a
// leading lane axis, dicts and tuples of such batches, lists with one entry per lane) to and
// from one `ValueTree` per lane of the single-lane space. Interpreter lock held; no state.
// A `Tensor` or buffer batch is split without a Python call per element: one conversion pass
// and, for Box lanes, views into one shared storage.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spaces/spaces.hpp"

namespace tovrel::python {

// `num_envs` lane values, each encoded and validated as encode_python_value does (Box
// bounds aside). Empty with a Python exception set.
std::optional<std::vector<ValueTree>> encode_batched_values(PyObject* value,
                                                            const SpaceSpec& space,
                                                            std::uint64_t num_envs, bool native);

// Joins the lanes of a Box, Discrete, MultiBinary, MultiDiscrete, Text (or kind-less) space.
class BatchLeafDecoder {
 public:
  virtual ~BatchLeafDecoder() = default;
  // A new reference, or null with an exception set.
  virtual PyObject* decode_leaf_batch(std::span<const ValueTree* const> lanes,
                                      const SpaceSpec& space) const = 0;
};

// Array kinds as one `Tensor` of shape [lanes] + space shape; Discrete as a list of int;
// Text as a list of str.
class TensorBatchDecoder final : public BatchLeafDecoder {
 public:
  PyObject* decode_leaf_batch(std::span<const ValueTree* const> lanes,
                              const SpaceSpec& space) const override;
};

// Array kinds and Discrete as one numpy array in the space's dtype (a list of per-lane
// objects when `native_values` is set or numpy cannot be imported); Text as a list of str.
class NumpyBatchDecoder final : public BatchLeafDecoder {
 public:
  explicit NumpyBatchDecoder(bool native_values) : native_values_(native_values) {}
  PyObject* decode_leaf_batch(std::span<const ValueTree* const> lanes,
                              const SpaceSpec& space) const override;

 private:
  bool native_values_;
};

// One Python value for all lanes: Dict as a dict, Tuple as a tuple, leaves as `leaves`
// joins them. A new reference, or null with an exception set.
PyObject* decode_batched_value(std::span<const ValueTree> lanes, const SpaceSpec& space,
                               const BatchLeafDecoder& leaves);
PyObject* decode_batched_value(std::span<const ValueTree* const> lanes, const SpaceSpec& space,
                               const BatchLeafDecoder& leaves);

}  // namespace tovrel::python
