// `PyModelClient`: the blocking Python handle on a served model (a policy), bound to one
// environment contract (one route) for its life. Observations are encoded against the
// contract's observation space, actions come back as `Tensor`-based values. Each remote call
// runs on the calling thread with the interpreter lock released, like the environment
// clients' calls: Ctrl-C interrupts it, and a request time-out ends it with TimeoutError
// "remote model request timed out after {:.3}s", dropping the request where it stands (its
// late reply is dropped when it comes). A call interrupted by Ctrl-C finishes on a thread of
// its own; the next predict or close waits for it, and the chunk it would have queued (or had
// queued, when the Ctrl-C landed as its reply came) is dropped. A reset never waits: it is local, so one made while an abandoned call still holds
// the route is queued and applied, in order, before the route's next call. After a successful
// close every call fails as an environment client's does once closed: ConnectionError
// "not connected".
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/model/remote/remote_model.hpp"
#include "grpc/errors/session_state_error.hpp"
#include "python/lib/binding.hpp"
#include "python/lib/connect_wait.hpp"
#include "python/lib/interruptible_call.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/timeout_seconds.hpp"
#include "python/registration.hpp"
#include "python/server/metadata_from_python.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/spaces/space_spec_to_gym.hpp"
#include "python/telemetry/process_telemetry.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"
#include "runtime/async/async_mutex.hpp"

namespace tovrel::python {

namespace {

using grpc_layer::CoreError;

// The route and the lock that keeps its calls in turn: an abandoned call still holds the
// route until its reply comes (or the stream ends).
struct ModelSession {
  explicit ModelSession(core::RemoteModel remote) : remote(std::move(remote)) {}

  core::RemoteModel remote;
  async::AsyncMutex operations;

  // A reset in its turn: now when the route is free, else by whoever holds it next.
  void reset(std::optional<std::int64_t> seed) {
    {
      std::lock_guard lock(queued_mutex);
      queued_resets.push_back(seed);
    }
    if (auto turn = operations.try_lock()) apply_queued();
  }
  // The same for dropping the rest of a chunk: a predict given up after its reply came had
  // queued its chunk already.
  void drop_planned_actions() {
    {
      std::lock_guard lock(queued_mutex);
      plan_dropped = true;
    }
    if (auto turn = operations.try_lock()) apply_queued();
  }
  // Only while holding `operations`. Both clear the chunk, so their order does not matter.
  void apply_queued() {
    std::vector<std::optional<std::int64_t>> seeds;
    bool drop = false;
    {
      std::lock_guard lock(queued_mutex);
      seeds = std::exchange(queued_resets, {});
      drop = std::exchange(plan_dropped, false);
    }
    if (drop) remote.drop_planned_actions();
    for (const auto& seed : seeds) remote.reset(seed);
  }

 private:
  std::mutex queued_mutex;
  std::vector<std::optional<std::int64_t>> queued_resets;  // made while the route was held
  bool plan_dropped = false;
};

struct ModelClientRecord {
  std::shared_ptr<ModelSession> session;
  std::string address;
  std::shared_ptr<const SpaceSpec> observation_space;
  std::shared_ptr<const SpaceSpec> action_space;
  TimeoutArgument request_timeout;
  bool closed = false;  // a close succeeded: the route is released for good
};

struct ModelClientState {
  std::unique_ptr<ModelClientRecord> record;
  BorrowFlag borrow;
};

ModelClientState& state_of(PyObject* self) { return native_value<ModelClientState>(self); }
ModelClientRecord& record_of(PyObject* self) { return *state_of(self).record; }

// Raises the closed client's error when the record was closed; true when it may go on.
bool still_open(const ModelClientRecord& record) {
  if (!record.closed) return true;
  raise_core_error(
      grpc_layer::core_error_from_grpc(grpc_layer::GrpcError(grpc_layer::SessionStateError::not_connected())));
  return false;
}

// What the blocking wait gives back: the value, or nothing with the Python exception set.
template <typename T>
std::optional<T> finish_wait(InterruptibleOutcome<T> outcome, std::string_view what, const TimeoutArgument& timeout) {
  switch (outcome.kind) {
    case InterruptibleOutcome<T>::Kind::Done:
      if (*outcome.result) return std::move(**outcome.result);
      // The request's own deadline: the same limit, the same text as the wait's.
      if (outcome.result->error().kind() != CoreError::Kind::Timeout) {
        raise_core_error(outcome.result->error());
        return std::nullopt;
      }
      break;
    case InterruptibleOutcome<T>::Kind::Interrupted:
      outcome.exception->restore();
      return std::nullopt;
    case InterruptibleOutcome<T>::Kind::TimedOut:
      break;
  }
  raise(PyExc_TimeoutError,
        fmt::format("remote model {} timed out after {}s", what, seconds_text(timeout.value_or(async::Duration::zero()))));
  return std::nullopt;
}

// Waits its turn on the route, then runs the operation `start` makes.
template <typename T, typename Start>
asio::awaitable<std::expected<T, CoreError>> in_turn(std::shared_ptr<ModelSession> session, Start start) {
  auto locking = session->operations.lock();
  auto turn = co_await std::move(locking);
  session->apply_queued();
  auto operation = start(session->remote);
  co_return co_await std::move(operation);
}

// `start` gets the route and the deadline of the call. The route's requests end themselves at
// that deadline, so a late reply never holds the route for the next call; the wait's own
// deadline, the same, also bounds the wait for the route's turn.
template <typename T, typename Start>
std::optional<T> run_model_call(ModelClientRecord& record, Start start,
                                std::shared_ptr<std::atomic<bool>> abandoned = nullptr) {
  const std::optional<async::Deadline> deadline = async::optional_deadline_after(record.request_timeout);
  auto bound = [start = std::move(start), deadline](core::RemoteModel& remote) mutable {
    return start(remote, deadline);
  };
  auto outcome = block_on_interruptible<T>(in_turn<T>(record.session, std::move(bound)), record.request_timeout);
  if (abandoned && outcome.kind != InterruptibleOutcome<T>::Kind::Done) {
    abandoned->store(true, std::memory_order_release);
    record.session->drop_planned_actions();
  }
  return finish_wait<T>(std::move(outcome), "request", record.request_timeout);
}

// A `SpaceSpec`, or an object whose "spec" attribute is one (a `Space`).
std::optional<SpaceSpec> contract_space(PyObject* contract, const char* attribute) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(contract, attribute));
  if (!value) return std::nullopt;
  if (const SpaceSpec* spec = as_space_spec(value.get())) return *spec;
  if (PyObject_HasAttrString(value.get(), "spec")) {
    PyRef inner = PyRef::steal(PyObject_GetAttrString(value.get(), "spec"));
    if (!inner) return std::nullopt;
    if (const SpaceSpec* spec = as_space_spec(inner.get())) return *spec;
  }
  raise(PyExc_TypeError, fmt::format("env contract {} is not a Tovrel space spec", attribute));
  return std::nullopt;
}

// The contract's attributes, read in a fixed order: "id", "num_envs", "render_mode",
// "observation_space", "action_space", "metadata".
std::optional<EnvContract> read_contract(PyObject* object) {
  EnvContract contract;
  contract.autoreset_mode = AutoresetMode::Disabled;
  PyRef id = PyRef::steal(PyObject_GetAttrString(object, "id"));
  if (!id || !convert_argument(id.get(), "id", contract.id)) return std::nullopt;
  PyRef num_envs = PyRef::steal(PyObject_GetAttrString(object, "num_envs"));
  if (!num_envs || !convert_unsigned_argument(num_envs.get(), "num_envs", contract.num_envs)) return std::nullopt;
  PyRef render_mode = PyRef::steal(PyObject_GetAttrString(object, "render_mode"));
  std::optional<std::string> mode;
  if (!render_mode || !convert_argument(render_mode.get(), "render_mode", mode)) return std::nullopt;
  contract.render_mode = mode.value_or(std::string());
  contract.observation_space = contract_space(object, "observation_space");
  if (!contract.observation_space) return std::nullopt;
  contract.action_space = contract_space(object, "action_space");
  if (!contract.action_space) return std::nullopt;
  PyRef metadata = PyRef::steal(PyObject_GetAttrString(object, "metadata"));
  if (!metadata) return std::nullopt;
  if (metadata.get() != Py_None) {
    contract.metadata = metadata_from_python(metadata.get());
    if (!contract.metadata) return std::nullopt;
  }
  return contract;
}

PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<6> signature{"PyModelClient",
                                            {{{"address"},
                                              {"env_contract"},
                                              {"execution_horizon", Default},
                                              {"connect_timeout_seconds", OptionalKeyword},
                                              {"request_timeout_seconds", OptionalKeyword},
                                              {"token", OptionalKeyword}}}};
    std::array<PyObject*, 6> values{};
    if (!parse_tuple_arguments(signature, args, kwargs, values)) return nullptr;
    std::string address;
    std::uint32_t execution_horizon = 1;
    std::optional<double> connect_seconds;
    std::optional<double> request_seconds;
    std::optional<std::string> token;
    if (!convert_argument(values[0], "address", address)) return nullptr;
    if (!convert_unsigned_argument(values[2], "execution_horizon", execution_horizon)) return nullptr;
    if (!convert_argument(values[3], "connect_timeout_seconds", connect_seconds)) return nullptr;
    if (!convert_argument(values[4], "request_timeout_seconds", request_seconds)) return nullptr;
    if (!convert_argument(values[5], "token", token)) return nullptr;
    grpc_layer::AccessToken access(token.value_or(std::string()));
    // gRPC aborts the process on a header byte it cannot send; refuse such a token up front.
    if (!access.is_sendable()) return raise(PyExc_ValueError, "invalid token");

    telemetry::init_process_telemetry("model_client");
    auto contract = read_contract(values[1]);
    if (!contract) return nullptr;
    TimeoutArgument connect_timeout;
    auto record = std::make_unique<ModelClientRecord>();
    if (!parse_timeout_seconds("connect_timeout_seconds", connect_seconds, connect_timeout)) return nullptr;
    if (!parse_timeout_seconds("request_timeout_seconds", request_seconds, record->request_timeout)) return nullptr;

    auto connect = [&](std::shared_ptr<grpc_layer::ConnectAttempts> attempts) {
      return core::RemoteModel::connect(std::move(address), std::move(*contract), std::move(access),
                                        std::move(attempts));
    };
    auto connected = finish_wait<core::RemoteModel>(wait_for_connect<core::RemoteModel>(connect, connect_timeout),
                                                    "connect", connect_timeout);
    if (!connected) return nullptr;
    connected->set_execution_horizon(execution_horizon);
    record->address = connected->address();
    record->observation_space = connected->observation_space();
    record->action_space = connected->action_space();
    record->session = std::make_shared<ModelSession>(std::move(*connected));
    ModelClientState state;
    state.record = std::move(record);
    return allocate_native(type, std::move(state));
  });
}

void client_dealloc(PyObject* self) { dealloc_native<ModelClientState>(self); }

PyObject* client_address(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(state_of(self).borrow);
    if (!borrow.ok()) return nullptr;
    return text_object(record_of(self).address);
  });
}

PyObject* client_env_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(state_of(self).borrow);
    if (!borrow.ok()) return nullptr;
    // Fixed at connect: reading it never races with an abandoned call.
    return text_object(record_of(self).session->remote.env_id());
  });
}

PyObject* space_object(PyObject* self, bool observation) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(state_of(self).borrow);
    if (!borrow.ok()) return nullptr;
    const ModelClientRecord& record = record_of(self);
    return space_spec_to_gym_space(observation ? *record.observation_space : *record.action_space);
  });
}

PyObject* client_observation_space(PyObject* self, PyObject*) { return space_object(self, true); }
PyObject* client_action_space(PyObject* self, PyObject*) { return space_object(self, false); }

PyObject* client_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> signature{"PyModelClient.reset", {{{"seed", Default}}}};
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ExclusiveBorrow borrow(state_of(self).borrow);
    if (!borrow.ok()) return nullptr;
    if (!still_open(record_of(self))) return nullptr;
    std::optional<std::int64_t> seed;
    if (!convert_argument(values[0], "seed", seed)) return nullptr;
    // Local: never waits behind an abandoned predict that still waits for its reply.
    record_of(self).session->reset(seed);
    Py_RETURN_NONE;
  });
}

PyObject* client_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> signature{"PyModelClient.predict", {{{"observation"}}}};
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ExclusiveBorrow borrow(state_of(self).borrow);
    if (!borrow.ok()) return nullptr;
    ModelClientRecord& record = record_of(self);
    if (!still_open(record)) return nullptr;
    auto observation = encode_python_value(values[0], *record.observation_space, true);
    if (!observation) return nullptr;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto start = [observation = std::move(*observation), abandoned](core::RemoteModel& remote,
                                                                     std::optional<async::Deadline> deadline) mutable {
      return remote.predict(std::move(observation), deadline, abandoned);
    };
    auto action = run_model_call<ValueTree>(record, std::move(start), abandoned);
    if (!action) return nullptr;
    const TensorLeafDecoder leaves;
    return decode_value_to_python(*action, *record.action_space, leaves);
  });
}

PyObject* client_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ExclusiveBorrow borrow(state_of(self).borrow);
    if (!borrow.ok()) return nullptr;
    ModelClientRecord& record = record_of(self);
    if (!still_open(record)) return nullptr;
    auto start = [](core::RemoteModel& remote,
                    std::optional<async::Deadline> deadline) -> asio::awaitable<std::expected<bool, CoreError>> {
      auto closed = co_await remote.close(deadline);
      if (!closed) co_return std::unexpected(std::move(closed.error()));
      co_return true;
    };
    if (!run_model_call<bool>(record, std::move(start))) return nullptr;
    record.closed = true;
    Py_RETURN_NONE;
  });
}

PyMethodDef client_methods[] = {
    {"address", client_address, METH_NOARGS, "address($self)\n--\n\n"},
    {"env_id", client_env_id, METH_NOARGS,
     "env_id($self)\n--\n\nThe env (adapter) routing key this client uses with the model \xe2\x80\x94 a UUIDv7\nminted at "
     "connect."},
    {"observation_space", client_observation_space, METH_NOARGS, "observation_space($self)\n--\n\n"},
    {"action_space", client_action_space, METH_NOARGS, "action_space($self)\n--\n\n"},
    {"reset", fast_call<client_reset>(), METH_FASTCALL | METH_KEYWORDS,
     "reset($self, seed=None)\n--\n\nBegin a new episode (next predict marks a reset boundary). `seed` (the\nexplicit "
     "reset seed, if any) rides on every predict of the episode as\nthe served model's `context[\"episode_seed\"]`."},
    {"predict", fast_call<client_predict>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, observation)\n--\n\n"},
    {"close", client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "PyModelClient(address, env_contract, execution_horizon=1, *, connect_timeout_seconds=None, "
                    "request_timeout_seconds=None, token=None)\n--\n\nClient handle to a model (policy) server: the "
                    "model-side mirror of\n`PyEnvClient`. Bound to one env contract (one route) for its lifetime.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_methods, client_methods},
    {0, nullptr}};

PyType_Spec client_spec =
    native_class_spec<ModelClientState>("tovrel._tovrel.PyModelClient", client_slots, Constructible::Yes);
ClassCell client_class(&client_spec);

}  // namespace

int register_model_client_class(PyObject* module) { return add_class(module, client_class); }

}  // namespace tovrel::python
