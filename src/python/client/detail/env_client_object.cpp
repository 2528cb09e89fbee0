/*
 * Implements the shared body of PyEnvClient and PyVectorEnvClient. Construction parses the
 * arguments and checks the token. connect_client then starts telemetry, parses the endpoint and
 * time-outs, and waits for the connect. It checks the lane count against the role before the state
 * is moved into a new native object. Accessors take a shared borrow of the state's flag, while
 * close, render and shutdown take an exclusive one, so overlapping calls fail instead of waiting.
 * Remote calls go through wait_for_remote, which turns failures, interrupts and time-outs into
 * Python exceptions; the remaining helpers build info dicts and guard steps and seeds.
 */
#include "python/client/detail/env_client_object.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "grpc/pending/access_token.hpp"
#include "python/client/detail/client_span.hpp"
#include "python/client/env_client_record.hpp"
#include "python/client/detail/png_frame_decoder.hpp"
#include "python/lib/binding.hpp"
#include "python/lib/connect_wait.hpp"
#include "python/registration.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/spaces/space_spec_to_gym.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/telemetry/process_telemetry.hpp"
#include "python/values/metadata_to_python.hpp"

namespace tovrel::python {
namespace {

// Logged as a warning when close times out and the session is detached locally instead of the
// close raising.
constexpr std::string_view close_detach_warning =
    "close timed out behind an in-flight server operation;                      detaching the session locally";

// The RuntimeError text check_step_allowed raises while step_in_doubt is set.
constexpr std::string_view abandoned_step_text =
    "an earlier step was abandoned (it timed out or was interrupted) and the environment may have applied it; "
    "call reset() before the next step";

// The telemetry and profiler name for each role; any role other than VectorEnvClient reports as
// env_client.
std::string_view role_name(ClientRole role) {
  return role == ClientRole::VectorEnvClient ? "vector_env_client" : "env_client";
}

// The address a client reports: the socket path behind "unix://", or the URI it dials.
std::string rendered_address(const grpc_layer::DialTarget& target) {
  if (target.socket_path) return "unix://" + *target.socket_path;
  return target.dial_uri;
}

// Added to the caller's connect time-out to bound the underlying attempt (see bounded_connect).
constexpr std::chrono::milliseconds attempt_grace{500};

// Telemetry, address, time-outs, then connect and handshake (interruptible like every
// blocking call: a connect given up is abandoned to finish, and be dropped, on a thread of
// its own), then the lane count against the class. A connection made before a failure is
// dropped without a message to the server. Nothing with a Python exception set.
std::optional<EnvClientState> connect_client(ClientRole role, const std::string& address,
                                             std::optional<double> connect_timeout_seconds,
                                             std::optional<double> request_timeout_seconds, std::string token) {
  telemetry::init_process_telemetry(role_name(role));
  auto profiler = telemetry::Profiler::create(role_name(role));
  ClientSpan span(address);
  // The client.connect phase is finished only after every check has passed.
  telemetry::PhaseTimer phase(profiler, "client.connect");

  auto target = grpc_layer::parse_session_endpoint(address);
  // An unparseable address raises the mapped core error; the comma expression then yields nullopt
  // with the exception set.
  if (!target) return raise_core_error(grpc_layer::core_error_from_grpc(std::move(target.error()))), std::nullopt;
  EnvClientState state;
  TimeoutArgument connect_timeout;
  // The request time-out is parsed first, straight into the state, so a bad
  // request_timeout_seconds is reported before a bad connect_timeout_seconds.
  if (!parse_timeout_seconds("request_timeout_seconds", request_timeout_seconds, state.request_timeout)) {
    return std::nullopt;
  }
  if (!parse_timeout_seconds("connect_timeout_seconds", connect_timeout_seconds, connect_timeout)) return std::nullopt;

  // A connect given up at the caller's time-out must not leave its attempt (and socket) open
  // behind it: the attempt ends half a second after the caller stops waiting, late enough
  // that the caller's own time-out is what it reports.
  std::optional<std::chrono::milliseconds> bounded_connect;
  if (connect_timeout) {
    // Rounded up to whole milliseconds, plus the grace, then clamped to at least 1 ms and at most
    // the channel's connect limit: 2.0001 s gives 2001 + 500 = 2501 ms. Without a connect time-out
    // bounded_connect stays empty.
    bounded_connect = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*connect_timeout) + attempt_grace,
                                 std::chrono::milliseconds(1),
                                 std::chrono::milliseconds(grpc_layer::channel_connect_timeout));
  }
  // Receives the attempts handle from wait_for_connect and dials the parsed endpoint with the
  // token and the bounded attempt limit.
  auto connect = [&](std::shared_ptr<grpc_layer::ConnectAttempts> attempts) {
    return core::RemoteEnv::connect(target->endpoint(), grpc_layer::AccessToken(std::move(token)), bounded_connect,
                                    std::move(attempts));
  };
  // A failed, interrupted or timed-out wait becomes the matching Python exception, with connect
  // named in the time-out text.
  auto remote = remote_result(wait_for_connect<core::RemoteEnv>(connect, connect_timeout), connect_timeout, "connect");
  if (!remote) return std::nullopt;
  state.address = rendered_address(*target);
  const std::uint64_t num_envs = remote->num_envs();
  // A vector client needs at least two lanes and a single client exactly one; num_envs 1 on
  // PyVectorEnvClient, or 4 on PyEnvClient, raises ValueError.
  if (role == ClientRole::VectorEnvClient && num_envs < 2) {
    return raise(PyExc_ValueError, "PyVectorEnvClient requires an endpoint with num_envs >= 2"), std::nullopt;
  }
  if (role == ClientRole::EnvClient && num_envs != 1) {
    // The address as the caller wrote it: the dialled form ("http://...") is not what they gave.
    raise(PyExc_ValueError,
          fmt::format("Endpoint {} serves {} environments. Use PyVectorEnvClient instead.", address, num_envs));
    return std::nullopt;
  }
  // Only a fully checked connect moves the session and profiler into the state and registers the
  // session with remember_client_session.
  phase.finish(0);
  state.remote = std::move(*remote);
  state.profiler = std::move(profiler);
  remember_client_session(state.remote);
  return state;
}

PyObject* space_object(PyObject* self, bool observation) {
  return guarded([&]() -> PyObject* {
    // Shared borrow: readers may overlap each other, but while close, render or shutdown holds the
    // object, ok() fails and nullptr is returned.
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    const core::RemoteEnv& remote = env_client_state(self).remote;
    // Picks the observation or action spec by the flag and converts it to a gym space.
    return space_spec_to_gym_space(observation ? *remote.observation_space() : *remote.action_space());
  });
}

PyObject* text_object(const std::string& text) {
  // The explicit length keeps embedded NUL bytes; invalid UTF-8 gives null with UnicodeDecodeError
  // set.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A one-channel frame gives shape (height, width), any other (height, width, channels): an RGB
// 480x640 frame gives (480, 640, 3). A decode failure raises RuntimeError with the decoder's text.
PyObject* frame_tensor(const wire::ByteVector& png) {
  auto decoded = decode_png_frame(std::span<const std::uint8_t>(png.data(), png.size()));
  if (!decoded) return raise(PyExc_RuntimeError, decoded.error());
  std::vector<std::int64_t> shape{decoded->height, decoded->width};
  if (decoded->channels != 1) shape.push_back(decoded->channels);
  return tensor_object_from_bytes(decoded->pixels, shape, "uint8");
}

}  // namespace

// Reads the native EnvClientState inside the object; self must be an instance of one of the two
// client classes.
EnvClientState& env_client_state(PyObject* self) { return native_value<EnvClientState>(self); }

PyObject* new_env_client(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* class_name,
                         ClientRole role) {
  return guarded([&]() -> PyObject* {
    const Signature<4> signature{class_name,
                                 {{{"address"},
                                   {"connect_timeout_seconds", OptionalKeyword},
                                   {"request_timeout_seconds", OptionalKeyword},
                                   {"token", OptionalKeyword}}}};
    std::array<PyObject*, 4> values{};
    // Argument errors are raised before any connect work or telemetry starts.
    if (!parse_tuple_arguments(signature, args, kwargs, values)) return nullptr;
    std::string address;
    std::optional<double> connect_timeout_seconds;
    std::optional<double> request_timeout_seconds;
    std::optional<std::string> token;
    if (!convert_argument(values[0], "address", address)) return nullptr;
    if (!convert_argument(values[1], "connect_timeout_seconds", connect_timeout_seconds)) return nullptr;
    if (!convert_argument(values[2], "request_timeout_seconds", request_timeout_seconds)) return nullptr;
    if (!convert_argument(values[3], "token", token)) return nullptr;
    // gRPC aborts the process on a header byte it cannot send; refuse such a token up front.
    if (!grpc_layer::AccessToken(token.value_or(std::string())).is_sendable()) {
      // The token is rejected here, before any connection is attempted.
      return raise(PyExc_ValueError, "invalid token");
    }
    // A missing token becomes the same empty text used by the check above.
    auto state = connect_client(role, address, connect_timeout_seconds, request_timeout_seconds,
                                token.value_or(std::string()));
    if (!state) return nullptr;
    // The object is allocated only after a successful connect, so a failed construction leaves no
    // half-built client.
    return allocate_native(type, std::move(*state));
  });
}

void dealloc_env_client(PyObject* self) {
  EnvClientState& state = env_client_state(self);
  // A last profiler report is made before the state, and with it the session, is destroyed.
  if (state.profiler) state.profiler->report();
  dealloc_native<EnvClientState>(self);
}

PyObject* env_client_address(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    return text_object(env_client_state(self).address);
  });
}

PyObject* env_client_env_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    return text_object(env_client_state(self).remote.env_id());
  });
}

PyObject* env_client_handshake(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    const EnvClientState& state = env_client_state(self);
    ClientSpan span("handshake", state.address);
    return wrap_env_contract(state.remote.contract());
  });
}

PyObject* env_client_observation_space(PyObject* self, PyObject*) { return space_object(self, true); }
PyObject* env_client_action_space(PyObject* self, PyObject*) { return space_object(self, false); }

PyObject* env_client_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Exclusive borrow: close cannot overlap any other call on this object, shared or exclusive.
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("close", state.address);
    // Only a TimeoutError leads to detaching; any other exception, such as a core error or an
    // interrupt, propagates as the close's result.
    if (!wait_for_remote(state.remote.close(), state.request_timeout)) {
      // Whatever raised the TimeoutError (this client's deadline, a time-out error or a
      // server reply with the TIMEOUT code), the server is stuck behind an earlier request:
      // give the session up here rather than fail the close.
      if (!PyErr_ExceptionMatches(PyExc_TimeoutError)) return nullptr;
      PyErr_Clear();
      TOVREL_WARN(client_log_target, close_detach_warning);
      // After detaching, close reports the profiler and returns None as if it had closed normally.
      state.remote.detach_session();
    }
    state.profiler->report();
    Py_RETURN_NONE;
  });
}

PyObject* env_client_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            const char* callable) {
  return guarded([&]() -> PyObject* {
    const Signature<2> signature{callable, {{{"env_index", Default}, {"timeout_seconds", OptionalKeyword}}}};
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    // Arguments are parsed before the exclusive borrow is taken.
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    std::uint64_t env_index = 0;
    std::optional<double> seconds;
    if (!convert_argument(values[0], "env_index", env_index)) return nullptr;
    if (!convert_argument(values[1], "timeout_seconds", seconds)) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("render", state.address);
    // Starts from the client's request time-out; a given timeout_seconds replaces it only for this
    // render, and None keeps the default.
    TimeoutArgument timeout = state.request_timeout;
    if (seconds && !parse_timeout_seconds("timeout_seconds", seconds, timeout)) return nullptr;
    telemetry::PhaseTimer phase(state.profiler, "client.render.rpc");
    // Indices beyond int64 are refused by the remote environment like any other out of range.
    const auto index = static_cast<std::int64_t>(
        std::min<std::uint64_t>(env_index, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // The same time-out goes to the server as milliseconds and bounds the local wait; an index
    // clamped above, e.g. 2^64-1 becoming 2^63-1, is refused remotely.
    auto frame = wait_for_remote(state.remote.render(index, timeout_milliseconds(timeout)), timeout);
    if (!frame) return nullptr;
    // The phase records the PNG byte size, or 0 when the server sent no frame, in which case None
    // is returned.
    phase.finish(*frame ? (*frame)->size() : 0);
    if (!*frame) Py_RETURN_NONE;
    return frame_tensor(**frame);
  });
}

PyObject* env_client_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* callable) {
  return guarded([&]() -> PyObject* {
    const Signature<1> signature{callable, {{{"reason", Default}}}};
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    // Used as the reason when the caller gives none.
    std::string reason = "owner shutdown";
    if (!convert_argument(values[0], "reason", reason)) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("shutdown", state.address);
    // Waits within the client's request time-out; the result is True only if the server accepted
    // the shutdown.
    auto answered = wait_for_remote(state.remote.shutdown(std::move(reason)), state.request_timeout);
    if (!answered) return nullptr;
    state.profiler->report();
    return PyBool_FromLong(answered->accepted ? 1 : 0);
  });
}

PyObject* reply_info_dict(const std::optional<Metadata>& infos) {
  // A reply without infos gives a new empty dict rather than None.
  if (!infos) return PyDict_New();
  return metadata_to_python(*infos);
}

bool set_info_default(PyObject* info, const char* key, PyObject* value) {
  // Owning value at once releases it on every return path; a null value means its construction
  // failed, and that exception is left set.
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return false;
  const int present = PyDict_Contains(info, name.get());
  if (present < 0) return false;
  // An existing key wins: with info {"x": 1}, setting "x" to 2 keeps 1 and drops the 2.
  if (present == 1) return true;
  return PyDict_SetItem(info, name.get(), owned.get()) == 0;
}

PyObject* text_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    PyObject* item = text_object(texts[index]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals item; after a failed conversion the list's PyRef releases it, and its
    // still-empty slots are NULL, which list deallocation skips.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item);
  }
  return list.release();
}

std::uint64_t info_entry_count(const std::optional<Metadata>& infos) { return infos ? infos->size() : 0; }

bool check_step_allowed(const EnvClientState& state) {
  if (!state.step_in_doubt) return true;
  // Refused until step_in_doubt is cleared; wait_for_step sets it.
  raise(PyExc_RuntimeError, std::string(abandoned_step_text));
  return false;
}

bool check_seed_count(const std::vector<std::int64_t>& seeds, std::uint64_t num_envs) {
  // With num_envs 4, seeds [] or four seeds pass, while [1, 2] raises "seeds length must match
  // num_envs=4, got 2".
  if (seeds.empty() || seeds.size() == num_envs) return true;
  PyErr_Format(PyExc_ValueError,
               "seeds length must match num_envs=%llu, got %zu (give one seed per environment, or none)",
               static_cast<unsigned long long>(num_envs), seeds.size());
  return false;
}

int register_env_client_classes(PyObject* module) {
  // If the single-env class fails to register, the vector class is not added and -1 is returned.
  if (add_class(module, py_env_client_class()) != 0) return -1;
  return add_class(module, py_vector_env_client_class());
}

}  // namespace tovrel::python
