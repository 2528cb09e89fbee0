// Taking apart what a user's `step` returned: the Gymnasium form (observation, reward,
// terminated, truncated, info) or the legacy Gym form (observation, reward, done, info) with
// its "TimeLimit.truncated" info key. Scalars are converted here; observation and info stay
// Python objects for the caller. Interpreter lock held; no state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "python/lib/py_ref.hpp"

namespace tovrel::python {

struct StepValues {
  PyRef observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  PyRef info;
};

struct VectorStepValues {
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  PyRef observation;
  PyRef info;
};

// Each is empty with a Python exception set on failure.
std::optional<StepValues> unpack_step_result(PyRef result);
// `num_envs` only sizes the legacy form's limit flags.
std::optional<VectorStepValues> unpack_vector_step_result(PyRef result, std::uint64_t num_envs);
// The boolean under "TimeLimit.truncated" of a dict info; false for anything else.
std::optional<bool> time_limit_truncated(PyObject* info);

// A Python bool or a numpy boolean scalar; TypeError for anything else (1 included).
std::optional<bool> strict_bool(PyObject* value);

}  // namespace tovrel::python
