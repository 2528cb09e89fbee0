// `_set_python_peer_info`: installs the process-wide handshake peer-information override
// from Python keyword arguments. Runs under the interpreter lock and does not block.
#include <array>
#include <map>
#include <optional>
#include <string>

#include "grpc/protocol/peer_info.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/registration.hpp"

namespace tovrel::python {
namespace {

// The parameter order fixes the index of each value in set_python_peer_info. Indices 0 to 5 are
// the six text fields converted in a loop, and index 6 is the framework_versions map.
constexpr Signature<7> kSetPeerInfo{"_set_python_peer_info",
                                    {{{"language", OptionalKeyword},
                                      {"language_version", OptionalKeyword},
                                      {"package_version", OptionalKeyword},
                                      {"os", OptionalKeyword},
                                      {"os_version", OptionalKeyword},
                                      {"arch", OptionalKeyword},
                                      {"framework_versions", OptionalKeyword}}}};

PyObject* set_python_peer_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Every slot starts as nullptr before parse_arguments fills in the arguments that were given.
    std::array<PyObject*, 7> values{};
    if (!parse_arguments(kSetPeerInfo, args, nargs, kwnames, values)) return nullptr;
    std::array<std::optional<std::string>, 6> texts;
    // The loop covers only indices 0 to 5 and takes each name from kSetPeerInfo. Reordering the
    // signature therefore changes which field each text lands in below.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!convert_argument(values[i], kSetPeerInfo.parameters[i].name, texts[i])) return nullptr;
    }
    std::optional<std::map<std::string, std::string>> frameworks;
    if (!convert_argument(values[6], "framework_versions", frameworks)) return nullptr;

    // An absent text becomes an empty string. For example, passing only language="python" gives
    // language "python" and five empty fields. framework_versions keeps its default-constructed
    // value unless a map was given.
    grpc_layer::PeerInfoOverride override_info;
    override_info.language = texts[0].value_or("");
    override_info.language_version = texts[1].value_or("");
    override_info.package_version = texts[2].value_or("");
    override_info.os = texts[3].value_or("");
    override_info.os_version = texts[4].value_or("");
    override_info.arch = texts[5].value_or("");
    if (frameworks) override_info.framework_versions = std::move(*frameworks);
    // The whole new override is moved in and replaces the previous one as a whole; nothing is
    // merged with earlier calls.
    grpc_layer::set_peer_info_overrides(std::move(override_info));
    Py_RETURN_NONE;
  });
}

// The cast through void(*)() stores the fast-call function, whose signature is (self, args, nargs,
// kwnames), in the PyCFunction slot. METH_FASTCALL | METH_KEYWORDS tells Python to call it that
// way. The line before "--" in the docstring becomes the function's text signature.
PyMethodDef peer_info_function[] = {
    {"_set_python_peer_info",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_python_peer_info)), METH_FASTCALL | METH_KEYWORDS,
     "_set_python_peer_info($module, *, language=None, language_version=None, package_version=None, os=None, "
     "os_version=None, arch=None, framework_versions=None)\n--\n\n"
     "Install the process-wide handshake PeerInfoOverride from Python.\n\n"
     "Every argument is optional and best-effort: empty or absent values fall back to the "
     "built-in defaults when a handshake merges the override. Each call replaces the previous "
     "override as a whole. Pass what this process should report, for example "
     "``language=\"python\", language_version=platform.python_version(), "
     "framework_versions={\"numpy\": numpy.__version__}``."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Called from the module's execution slot as one entry of kSteps.
int register_peer_info_function(PyObject* module) { return add_functions(module, peer_info_function); }

}  // namespace tovrel::python
