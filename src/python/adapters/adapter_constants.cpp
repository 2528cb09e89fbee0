// The adapter constants: metadata keys, the 26 blessed role names (straight from the role
// registry), rotation encodings with their sizes, the image vocabularies and the describe
// schema version, added in their fixed order.
#include <algorithm>
#include <vector>

#include "adapters/describe/describe_envelope.hpp"
#include "adapters/spec/spec.hpp"
#include "python/adapters/adapter_bindings.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/py_ref.hpp"
#include "python/registration.hpp"

namespace tovrel::python {

namespace {

// Builds a list of str from literal texts; on failure the PyRef is empty with the exception set
// and is handed on as it is.
PyRef names(std::initializer_list<std::string_view> texts) { return PyRef::steal(text_list(texts)); }

// Encoding name to element count, inserted in name order.
PyRef rotation_dims() {
  PyRef dims = PyRef::steal(PyDict_New());
  if (!dims) return dims;
  std::vector<adapters::RotationEncoding> encodings(std::begin(adapters::all_rotation_encodings),
                                                    std::end(adapters::all_rotation_encodings));
  // Sorting by name makes the dict's insertion order, and therefore its printed order,
  // alphabetical whatever order the encodings are declared in.
  std::sort(encodings.begin(), encodings.end(), [](auto a, auto b) {
    return adapters::rotation_encoding_name(a) < adapters::rotation_encoding_name(b);
  });
  for (auto encoding : encodings) {
    const std::string name(adapters::rotation_encoding_name(encoding));
    PyRef count = PyRef::steal(PyLong_FromUnsignedLong(adapters::rotation_value_count(encoding)));
    // Any failure drops the partly filled dict and returns an empty PyRef.
    if (!count || PyDict_SetItemString(dims.get(), name.c_str(), count.get()) < 0) return {};
  }
  return dims;
}

// Passes the exact byte count, so the value needs no terminator and may contain any UTF-8.
int add_text(PyObject* module, const char* name, std::string_view value) {
  return add_to_module(module, name,
                       PyRef::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()))));
}

}  // namespace

int register_adapter_constants(PyObject* module) {
  // Registration stops at the first negative result and returns -1.
  if (add_text(module, "ENV_METADATA_KEY", adapters::env_metadata_key) < 0 ||
      add_text(module, "ENV_BRANCH_METADATA_KEY", adapters::env_branch_metadata_key) < 0 ||
      add_text(module, "MODEL_METADATA_KEY", adapters::model_metadata_key) < 0 ||
      add_text(module, "ENV_RESET_OPTIONS_KEY", adapters::env_reset_options_key) < 0 ||
      add_text(module, "DESCRIBE_METADATA_KEY", adapters::describe_metadata_key) < 0) {
    return -1;
  }
  for (const adapters::BlessedRole& role : adapters::blessed_roles()) {
    // Copied into a std::string because add_text needs a null-terminated C name.
    const std::string constant(role.constant_name);
    if (add_text(module, constant.c_str(), role.name) < 0) return -1;
  }
  // The image vocabularies are fixed lists in this file, and DESCRIBE_SCHEMA_VERSION is added as
  // an int, not as text.
  if (add_to_module(module, "ROTATION_DIMS", rotation_dims()) < 0 ||
      add_to_module(module, "IMAGE_LAYOUTS", names({"hwc", "chw"})) < 0 ||
      add_to_module(module, "RESAMPLES", names({"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"})) < 0 ||
      add_to_module(module, "CROP_MODES", names({"zoom", "slice"})) < 0 ||
      add_to_module(module, "CHANNEL_ORDERS", names({"rgb", "bgr"})) < 0 ||
      add_to_module(module, "DESCRIBE_SCHEMA_VERSION",
                    PyRef::steal(PyLong_FromLong(adapters::describe_schema_version))) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace tovrel::python
