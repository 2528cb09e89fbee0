"""tovrel: serve, drive and evaluate Gymnasium environments and models over gRPC.

Environments: `PyEnvServer` (one environment, or a list of lanes with a thread each) and
`PyVectorEnvServer` (one vectorized environment) serve them; `PyEnvClient` and
`PyVectorEnvClient` drive them. `ServeOptions` tunes a server.

Models: `PyModel` wraps Python callables and evaluates them against a served environment
(`run_local_for_episodes`, `run_local`) or serves them (`serve`) for `PyModelClient`.
`predict_seed` derives per-predict sampling seeds.

Adapters: `adapters_join_check`, `adapters_resolve` (an `AdapterPlan`), `adapters_spec_normalize`,
`describe_envelope_normalize`, `Advisory`, the role and option constants, and
`tovrel.adapters.tag`.

Values and spaces: `Tensor`, `SpaceSpec`, `Space`, `EnvContract`, the space-spec builders,
`sanitize_metadata`. Sandboxes: `sandbox_start_env`, `sandbox_stop_env`, `sandbox_reap_orphans`.
Frames: `PyViewer`, `PyVideoWriter`. The command line: `run_cli`. Errors: `TovrelException`,
`EnvironmentException`, `ProtocolException`.

Several classes and functions carry only their signature as their own docstring, and
`SpaceSpec`, `Space` and `EnvContract` an empty one; this guide describes them.

Addresses
---------
Servers (`PyEnvServer`, `PyVectorEnvServer`, `PyModel.serve`) take "unix:///path",
"tcp://host:port", "host:port" or a bare port. Clients take the same but a bare port: given
"39097" they raise ValueError "invalid address: missing port in tcp session endpoint '39097'"
(write "127.0.0.1:39097"). `PyModelClient` takes TCP addresses only.

PyVectorEnvServer(env, address=None, *, options=None, native_values=False)
--------------------------------------------------------------------------
Serves one natively vectorized environment (`gymnasium.vector.SyncVectorEnv`, `AsyncVectorEnv`,
... with num_envs of 2 or more); every client call steps all of its environments at once, in the
environment's own autoreset mode, and the infos go back as the environment returns them. The
address is bound at once (None: a free loopback port). `options` is a `ServeOptions`. With
`native_values=True` the environment gets and gives arrays as `Tensor` objects instead of numpy
arrays. Raises TypeError for a single environment (serve it with `PyEnvServer`), ValueError for a
bad address or spaces that cannot be served, ConnectionError when the address cannot be bound.
- serve(): serves on this thread until Ctrl-C, SIGTERM, `shutdown()` from another thread, a
  permitted remote shutdown or the idle time-out, then lets the admitted calls finish (for at
  most the drain time-out), closes the environment (for at most the close time-out) and returns
  None; the interpreter lock is released meanwhile. The close runs on the thread that runs the
  environment's calls, after the call running there, also one the drain time-out gave up on,
  so serve() waits for such a call within the close time-out. When the close time-out runs out,
  serve() raises RuntimeError "close timed out after 5000ms" (the time-out in milliseconds,
  5000 by default),
  also when close() itself is quick and such a call held it back; when the environment's
  close() raises, RuntimeError names its exception ("[Internal] close failed: RuntimeError:
  ...").
- start(): serves on a background thread and returns None at once.
- wait(timeout=None): waits until a server started with `start()` has stopped, at most `timeout`
  seconds (None: no limit); True when it has stopped, False when the time-out passed first.
- shutdown(): stops serving and waits for the background thread, which drains and closes as
  serve() does, and raises what serve() would (the `wait()` that sees the thread end raises it
  instead). A second call does nothing.
- address(): the address clients connect to: "unix:///path", or "tcp://host:port" with the port
  bound when the server was made (also for a requested port 0).
Both servers raise RuntimeError from serve() and start() when already started or stopped.
Both hand an environment its actions in its action space's own dtypes, though the contract carries
MultiDiscrete as int64 and MultiBinary as uint8: an int32 MultiDiscrete action arrives as int32
(a vector environment's batch too, a batch of Discrete actions in the Discrete's dtype), a
MultiBinary one as int8, a single environment's Discrete action as an `int`.

ServeOptions(*, allow_remote_shutdown=False, idle_timeout_seconds=None, drain_timeout_seconds=None, close_timeout_seconds=None, token=None)
------------------------------------------------------------------------------------------------------------------------------------------------
Settings of one server run, for `PyEnvServer`, `PyVectorEnvServer` and `PyModel.serve`.
`allow_remote_shutdown` lets a client's `shutdown()` stop the server (also
TOVREL_ALLOW_REMOTE_SHUTDOWN=1). `idle_timeout_seconds` stops it after that long without activity
(None: never). `drain_timeout_seconds` bounds how long admitted calls may finish after a stop,
`close_timeout_seconds` how long closing the environments (or the model) may take. With `token`,
calls that do not carry it are refused; it cannot be read back (`token_required` tells whether one
is set). Raises TypeError for a value of the wrong type, ValueError for a time-out that is not
positive or a token a client could not send.

PyEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None, token=None)
-----------------------------------------------------------------------------------------------
Drives a served endpoint that holds exactly one environment, with Gymnasium-style calls. The
constructor connects and reads the server's contract, waiting at most `connect_timeout_seconds`
(None: no limit of its own), but setting up the connection (TCP or the Unix socket, then HTTP/2)
gives up after 10 s whatever that time-out: a peer that accepts and stays silent (a stopped
server) fails it at 10 s with ConnectionError "connection timed out after 10000 ms", also with
a longer time-out or None, while a server that set up the connection but does not answer the
handshake is waited for up to the connect time-out (None: until it answers).
`request_timeout_seconds` bounds every later call that gives no `timeout_seconds` of its own
(None or 0: no limit). `token` is sent with every call, for a server started with
`ServeOptions(token=...)`. Ctrl-C interrupts a blocked call within about 100 ms. Raises ValueError
for a bad address or token and when the endpoint serves several environments (use
`PyVectorEnvClient`), ConnectionError when the server cannot be reached (also when the connect
time-out passes after connection attempts failed, and at those 10 s), TimeoutError when the
connect time-out passes otherwise.
- reset(seeds=None, options=None, *, timeout_seconds=None) -> (observation, info): starts a new
  episode. `seeds` is None or a list with one seed; `options` a dict passed to the environment's
  reset. `info` holds the environment's info plus "episode_ids" (a list with the episode's id).
  A Box observation comes back as a `Tensor` (`numpy.asarray` views it without a copy).
- step(actions, *, timeout_seconds=None) -> (observation, reward, terminated, truncated, info):
  sends one action, checked against the action space before it is sent; a float reward and bool
  flags. `info` holds the environment's info plus "episode_ids", and "completed_episodes" (1) on
  every step that returns terminated or truncated, so also on the later steps of an ended
  episode whose environment, not reset since, keeps returning terminated (CartPole does), under
  the same episode id: count an episode on the first.
- render(env_index=0, *, timeout_seconds=None): a uint8 `Tensor` of shape
  (height, width[, channels]), or None when the environment rendered nothing.
- handshake(): the `EnvContract` the server announced at connect (no request is sent).
- observation_space(), action_space(): the served spaces as new gymnasium spaces (of one
  environment, also for a vector client); ImportError without gymnasium (or gym).
- address(): the address connected to, as text ("unix:///path" or "http://host:port").
- env_id(): this connection's container id.
- shutdown(reason="owner shutdown"): asks the server to stop; True when it accepted (it was
  started with `ServeOptions(allow_remote_shutdown=True)`), else False.
- close(): ends this client's session (the environments keep running for the next client) and
  returns once the server has let it go, so a client that connects next is admitted at once;
  when the server does not answer within the request time-out, the session is given up with a
  warning instead of raising. When the server has gone (its process ended, the connection was
  lost), close() raises ConnectionError, and every later call ConnectionError "connection
  closed"; the close of a client that made no reset(), step() or render() sends nothing and
  returns None.
Calls raise ValueError for a seed list of another length or an action that does not fit the
action space, checked before it is sent: its element count, a NaN, a Discrete or MultiDiscrete
value out of range, a Text too long. An action of the wrong kind (a dict for a Box, a list for a
Discrete) raises TypeError, and so does a float in a Box, MultiBinary or MultiDiscrete of an
integer dtype (even 1.0); a value beyond the range of the dtype the server announces (a Box's
own, int64 for a MultiDiscrete, uint8 for a MultiBinary) raises OverflowError ("value -1 is out
of range for Uint8" in a MultiBinary), so 2**40 in an int32 MultiDiscrete raises the range
ValueError instead. The shape is not checked: an action of the right element count in another
shape is flattened in row-major order (`numpy.zeros((2, 2))` for a Box of shape (4,)). A Box
action outside its bounds is sent, and the server's validation policy decides what it means
(see Validation policy). They raise TimeoutError when the time-out passes,
EnvironmentException when the environment raised (its text names the Python exception).
A step given up by the client (its time-out, a time-out reply from the server, or Ctrl-C) still
runs to its end on the server, so the environment may have applied it: the next step raises
RuntimeError ("an earlier step was abandoned ...; call reset() before the next step") until a
reset() succeeds. reset(), render() and close() are not held back. The same holds for
`PyVectorEnvClient`, whose reset() always resets every environment.

Validation policy
-----------------
TOVREL_VALIDATION_POLICY, read in the environment server's process when the server is made
("warn" when unset; "strict" or "off", in any case, with blanks around them ignored; any other
text is "warn"), decides what the server does with an action it receives or an observation its
environment returns that has the right form but breaks a limit of its space, such as a Box
element outside its bounds:
- warn (the default): the value goes through. The server logs a WARN "value breaks its space"
  and the call's info carries "tovrel.conformance.warning": a list of {"kind": "action" or
  "observation", "path", "detail"}. Each kind and path is reported once for the life of the
  served environment.
- strict: the call fails. An action is refused before the environment sees it (ValueError
  "[INVALID_ACTION] $: ...", and the client stays usable); an observation fails the call
  (EnvironmentException "[INTERNAL] $: ...").
- off: the value goes through, with no log and no info entry.
A value of the wrong form (kind, element count, dtype, a NaN) fails under every policy (a value
of the right element count in another shape is flattened in row-major order), and the clients
refuse such actions (and `PyModelClient` such observations) before sending them. The actions a
model returns, in a local run or through `PyModel.serve`, are checked in full, bounds
included, under every policy, and one that does not fit fails the predict with RuntimeError. A
Box action outside its bounds gives "model error: model action for lane 0 does not match the
action space: $: Box value at element 0 out of bounds: above high bound", where the lane counts
the environments of the predict request that returned it (in a local run always 0, see
run_local). An action of the wrong form fails as it is read, with the reading's own text,
which names no lane: for `Discrete(2)`, `None` gives "TypeError: must be real number, not NoneType" and 5 gives
"ValueError: $: value 5 not in range [0, 2)" in a local run, the same after "model error:
internal error: " at a `PyModelClient`.

PyVectorEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None, token=None)
-----------------------------------------------------------------------------------------------------
Drives an endpoint that holds two or more environments (lanes of a `PyEnvServer`, or a
`PyVectorEnvServer`), all of them with each call; the constructor and its errors are those of
`PyEnvClient` (ValueError for an endpoint with a single environment: use `PyEnvClient`), and so
are address(), env_id(), handshake(), observation_space(), action_space(), render(), shutdown()
and close(). Observations, rewards and end flags come back batched, one row per environment.
- num_envs(): the number of environments served at the endpoint.
- reset(seeds=None, options=None, *, timeout_seconds=None) -> (observations, infos): resets
  every environment; `seeds` is None or one seed per environment. `infos` holds the server's
  infos plus "episode_ids" (one per environment).
- step(actions, *, timeout_seconds=None) -> (observations, rewards, terminated, truncated,
  infos): one action per environment (a batch with num_envs rows, or a list; for a Dict or
  Tuple space a dict or tuple of such batches, one per member, as observations come back: a
  list of per-environment dicts raises TypeError "'list' object is not an instance of 'dict'",
  and a list of per-environment tuples is read as the tuple of member batches); rewards float64
  and flags bool `Tensor`s. `infos` holds the server's infos plus "episode_ids" (the episode each
  environment is in after this step) and "completed_episodes" (how many ended with it). Over
  lanes of a `PyEnvServer` the server's infos are "final_info" (each lane's info, in lane order)
  and "_final_info" (per lane: did its episode end here); a lane restarts an ended episode only
  when its environment declares an autoreset mode.

PyModel(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, predict_chunk_fn=None, predict_batch_fn=None, predict_chunk_batch_fn=None, allow_fusion=True, native_chunk=None)
-----------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------
A model (policy) made of Python callables, to serve or to evaluate in this process.
- predict_fn(observation, context) returns the action. `observation` follows the environment's
  observation space (a `Tensor` for a Box: `numpy.from_dlpack(observation)` views it; an int for
  Discrete; dicts and tuples of these), or is the plan's payload when `configure_fn` returned a
  plan. `context` is a dict {"episode_id": str, "episode_seed": int or None}. Against a vector
  server (one lockstep batch) the observation is batched, the action must be too (one row per
  environment), and the context is {"episode_id": "", "episode_seed": None}. A numpy array
  returned as (part of) an action is taken as a `Tensor`.
- configure_fn(contract) is called once per connected environment with its `EnvContract`; it
  returns None (observations and actions pass unchanged) or {"plan": plan} with an `AdapterPlan`
  from `adapters_resolve`, optionally with "customs" (a dict from a custom input's placement to a
  callable that gets the observation dict and returns the input's value), "obs_encodings" and
  "action_encodings" (callables that rewrite the model-side observation payload and action).
- on_episode_end(episode_id) after each episode; on_close() once when the run or server ends.
- predict_chunk_fn(observation, steps, context) returns up to `steps` actions (a sequence, or an
  array with a leading step axis) when the run's execution_horizon is above 1; `native_chunk`
  declares how many it always returns.
- predict_batch_fn(observations, contexts) and predict_chunk_batch_fn(observations, steps,
  contexts) take lists and return one action (chunk) per entry. With `allow_fusion` true one
  call of them serves several lanes: the lanes waiting together in a local run, or the groups of
  one grouped predict that a runtime driving several environments through one model session
  sends to a served model. Predicts of separate `PyModelClient`s are never fused.
  predict_chunk_batch_fn is called only on routes with an adapter plan, at an execution_horizon
  above 1. On a route without a plan, lanes that share a call at horizon 1 go to
  predict_batch_fn (when given) and a lane alone to predict_fn; above horizon 1 each lane calls
  predict_chunk_fn, or without one predict_fn every step (with a warning).
An exception raised by a callable fails that predict (RuntimeError at the caller, naming it).
The constructor raises TypeError when a given callable is not callable, OverflowError for a
native_chunk above 4294967295.
- serve(address, options=None): serves the model for `PyModelClient`s and evaluation runs,
  blocking this thread with the interpreter lock released. Returns None after a permitted remote
  shutdown or the idle time-out (see `ServeOptions`), once the admitted requests are answered
  and `on_close` has run. Ctrl-C stops it the same way and then raises KeyboardInterrupt (a
  second Ctrl-C gives up that wait; `on_close` and the calls still queued then never run). Raises
  ValueError for a bad address, RuntimeError when the server fails (a live server on the same
  socket path, a port in use), TimeoutError ("model close timed out after 1s" for
  `close_timeout_seconds=1`) when the close outlasts the close time-out, which also counts the
  wait for a predict or `configure_fn` still running (the close waits for it); an `on_close`
  that has not started by then is never called, not even once that call has returned.
- run_local(env_address, execution_horizon=1, *, token=None): runs the model in this process against the
  environment served at `env_address`, episode after episode, until Ctrl-C or a failure. The
  model's callables run on a shared pool of threads, never on the calling thread, so a Ctrl-C
  never lands in model code. The run looks for a Ctrl-C every 100 ms, so model calls go on
  starting until it sees one; it then stops after the running callable, closes the model and
  raises KeyboardInterrupt, waiting for a predict only until it has run for the predict time-out
  (300 s); a second Ctrl-C raises at once. A predict past that time-out ends the run at once
  with TimeoutError ("model.predict timed out after 300s"). A predict given up on (at its
  time-out, or by a second Ctrl-C) runs on in the background, holding the model, which is closed
  once it returns, and a
  pool thread, for which a spare thread stands in meanwhile; a new run of the same model waits
  for that close first, at most the predict time-out (then TimeoutError). `token` is the access
  token of a server started with
  `ServeOptions(token=...)`. With `execution_horizon` above 1 the model
  plans chunks (`predict_chunk_fn`). Raises ValueError for a bad address, ConnectionError when
  the environment cannot be reached, EnvironmentException when it fails, RuntimeError when the
  model raises (the text names the Python exception) or returns an action that does not fit the
  action space, checked in full under every validation policy: a Box action outside its bounds
  ends the run with "model error: model action for lane 0 does not match the action space: $:
  Box value at element 0 out of bounds: above high bound" and none of its episodes is returned.
  The run asks for each lane's action in a predict request of its own (also when
  predict_batch_fn serves several lanes in one call), and the number counts within that
  request, so it is 0 whichever lane's action broke the bounds. Clip such actions to the
  environment's action space: `contract.action_space` in configure_fn is a `SpaceSpec`, with no
  `low` or `high`, so take `box = contract.action_space.to_gym_space()` there and return
  `numpy.clip(action, box.low, box.high)` (or clip to the environment's own `action_space`).
- run_local_for_episodes(env_address, max_episodes, ...): as run_local, until `max_episodes`
  episodes have ended. An episode dict also holds env_index, seed, trial, steps, reward,
  terminated, truncated, success and duration_s, and predict_ms and step_ms: the run-wide mean
  time of one predict (one trip to the model, however many lanes it served) and one environment
  step, the same in every episode of the run. `seeds`
  gives the episode numbered i (its "index", from 1) the seed seeds[i - 1]; episodes past the
  end of a shorter list are reset unseeded (seed None), without a warning. `max_episode_steps`
  and `max_episode_seconds` truncate an episode. `close_env=True` ends the run's session with a
  close request and returns once the server has let the session go: the server completes the
  episodes still open and keeps its environments (nothing is closed), and the next client is
  admitted at once. Without it the run just drops its connection, and the server lets the
  session go once it notices, so a client connecting at that moment may still be refused.
  Against a vector server
  (lockstep, NEXT_STEP autoreset) seeds, the episode limits, a nonzero trial_index_base and an
  execution_horizon above 1 are refused.

PyModelClient
-------------
- predict(observation): the model's action for `observation` (checked against the contract's
  observation space): Box parts as `Tensor`s, Discrete as int. With an execution horizon above 1
  one request fetches a chunk and the next predicts hand out its remaining actions without a
  request. Raises RuntimeError "call reset() before predict()" before the first `reset`,
  ValueError for an observation whose form does not fit the space (as `PyEnvClient` checks
  actions), TimeoutError when the request time-out passes, RuntimeError when the model raised
  or its action does not fit the action space. A Box observation outside its bounds reaches
  the model as it is, under every validation policy and without a warning.
- address(): the model server's address, as text.
- observation_space(), action_space(): the contract's spaces as new gymnasium spaces.
- close(): releases this client's route on the server (a client dropped, or whose process
  dies, without close() has it released when its connection ends); raises TimeoutError when
  the request time-out passes. After it, reset, predict and close raise ConnectionError "not
  connected".

Tensor(buffer, shape, dtype)
----------------------------
An n-dimensional array of one element type ("float32", "uint8", "int64", "bool", ...) on the
CPU: how observations, actions and frames come back from tovrel. `numpy.asarray(t)` and
`numpy.from_dlpack(t)` view it without a copy. The constructor copies `buffer` (bytes,
bytearray, anything with the buffer protocol or `tobytes()`: the elements in C order) into new
storage of `shape` and `dtype`; to wrap a numpy array `a`: `Tensor(a, list(a.shape), str(a.dtype))`
or `Tensor.from_dlpack(a)`. A buffer that declares its element type (a numpy array, an
`array.array`, a typed memoryview) must hold elements of `dtype`: `Tensor(numpy.array([1, 0]),
[2], "float64")` raises ValueError instead of reading int64 bytes as float64 (convert first with
`numpy.asarray(a, dtype="float64")`, or pass `a.tobytes()` to reinterpret the bytes); buffers of
plain bytes ("B", "b", "c" or no format) stand for any dtype. Raises ValueError for an unknown
dtype, such an element type, or a byte length that does not match shape and dtype, TypeError
for a buffer it cannot read. As with numpy, `bool(t)` is the
truth of a one-element tensor and raises ValueError for an empty one or one of several elements
(test batched flags with `numpy.asarray(t).any()` or `.all()`).
- tobytes(): the elements in C order as a new `bytes` object.

SpaceSpec, Space, EnvContract
-----------------------------
SpaceSpec: an immutable description of a space (Box, Discrete, MultiBinary, MultiDiscrete, Text,
Dict, Tuple): what servers announce in their `EnvContract`. Made by the space-spec builders and
`space_spec_from_gym_space`; read `kind`, `shape` and `dtype`, or turn it into a sampling `Space`
(`to_space()`) or a gymnasium space (`to_gym_space()`).
Space: a space with its own sampler, from `SpaceSpec.to_space()`: `sample()` draws values,
`contains(value)` checks them, `seed(seed)` makes the draws repeatable; `spec`, `kind`, `shape`
and `dtype` describe it.
EnvContract: what a server announces about its environment: `id`, `num_envs`, `render_mode`
(None when unset), `metadata` (a dict or None), and `observation_space` and `action_space` as
`SpaceSpec`s (of one environment). It comes from `PyEnvServer.env_contract`,
`PyEnvClient.handshake()` and `PyModel`'s `configure_fn`.
None of the three is instantiable directly.

Space-spec builders
-------------------
Each returns a new `SpaceSpec`; each raises ValueError for an unsupported dtype name or an
invalid spec (the text names the path and the fault) and TypeError for an argument of the
wrong type. A dtype is a numpy-style name, compared without regard to case.
- space_spec_from_gym_space(space): the `SpaceSpec` of a gymnasium (or gym) space, or of a
  `Space`/`SpaceSpec`; composite spaces convert member by member. A `Text` whose charset is the
  62 ASCII letters and digits (gymnasium's default) becomes a Text without a charset
  (`Text(1, 5)` for `Text(5)`), which restricts no character: the servers announce it so, and the clients
  then accept (and the server passes without a conformance warning) any characters, such as
  "$" or "é", that the environment's own space refuses. Turned back into a gymnasium space
  (`to_gym_space()`, a client's `action_space()`), it carries the 100 characters of
  `string.printable`, which no check uses.
- box_space_spec(low, high, shape, dtype=None): a Box of `shape` with the same bounds `low` and
  `high` for every element (-inf and inf: unbounded); dtype default "float32"; for an integer
  dtype finite bounds are truncated toward zero.
- discrete_space_spec(n, start=0, dtype=None): the `n` integers start, ..., start + n - 1 (dtype
  default "int64").
- multi_binary_space_spec(shape, dtype=None): 0/1 values of `shape` (dtype default "uint8").
- multi_discrete_space_spec(nvec, dtype=None): one value per entry of `nvec`, value i in
  0 ... nvec[i] - 1 (dtype default "int64").
- text_space_spec(max_length, min_length=1, charset=None): strings of min_length to max_length
  characters from `charset` (None: no charset, so any characters; its gymnasium space carries the
  100 characters of `string.printable`, and `Space.sample()` draws from the 67 letters, digits,
  blank and ".,!?").
- dict_space_spec(entries): a Dict from a dict of str keys to `SpaceSpec`s (or `Space`s); the keys
  are kept in sorted order.
- tuple_space_spec(spaces): a Tuple from an iterable of `SpaceSpec`s (or `Space`s), in order.

Sandboxes
---------
They need a local Docker engine.
- sandbox_start_env(source, *, base_image=None, tovrel_package=None, packages=None, imports=None,
  kwargs_json=None, num_envs=1, vectorization_mode=None, trust_remote_code=False,
  allow_unpinned_hf=False, build_memory=None): builds (once per build manifest, then reused by
  tag) and starts a container that serves the environment `source` over gRPC, waits until it
  answers, and returns a dict with "address" ("tcp://127.0.0.1:<port>", for `PyEnvClient` or
  `PyVectorEnvClient`), "container_id" (for `sandbox_stop_env`), "requested_source" and
  "resolved_source". `source` is a gymnasium id ("gym://CartPole-v1" or "CartPole-v1") or
  "hf://org/repo@<commit>[:suite[/task]]" (needs `trust_remote_code=True`; a branch or tag also
  `allow_unpinned_hf=True`). `kwargs_json` is a JSON object passed to the environment's
  constructor; `num_envs` above 1 serves a vector environment (`vectorization_mode` "sync" or
  "async"). `base_image`, `tovrel_package` (a requirement, a wheel path or "local"), `packages`,
  `imports` and `build_memory` (e.g. "20g") shape the image. Raises ValueError for a bad
  vectorization_mode, RuntimeError when the source, the kwargs, the build or the start fail
  (with the container's state and log tail; the container is removed).
- sandbox_stop_env(*, container_id): stops and removes the container. Returns None; raises
  RuntimeError when Docker fails.
- sandbox_reap_orphans(): removes the sandbox containers whose owning process has died (best
  effort: failures are ignored). Returns None. `sandbox_start_env` does this too before each
  start.
"""

from tovrel import _tovrel
from tovrel._tovrel import *  # noqa: F401,F403
from tovrel._tovrel import __build__, __version__  # noqa: F401
from tovrel._metadata import sanitize_metadata  # noqa: F401
from tovrel._peer_info import collect_peer_info as _collect_peer_info

# Every handshake from this process describes Python, not the native extension.
_tovrel._set_python_peer_info(**_collect_peer_info())

__all__ = [
    # environments
    "PyEnvServer",
    "PyVectorEnvServer",
    "PyEnvClient",
    "PyVectorEnvClient",
    "ServeOptions",
    # models
    "PyModel",
    "PyModelClient",
    "predict_seed",
    # values and spaces
    "Tensor",
    "SpaceSpec",
    "Space",
    "EnvContract",
    "space_spec_from_gym_space",
    "box_space_spec",
    "discrete_space_spec",
    "multi_binary_space_spec",
    "multi_discrete_space_spec",
    "text_space_spec",
    "dict_space_spec",
    "tuple_space_spec",
    "sanitize_metadata",
    # adapters
    "AdapterPlan",
    "Advisory",
    "adapters_resolve",
    "adapters_join_check",
    "adapters_spec_normalize",
    "describe_envelope_normalize",
    "ACTION_DELTA_POS",
    "ACTION_DELTA_POS_2",
    "ACTION_DELTA_ROT",
    "ACTION_DELTA_ROT_2",
    "ACTION_EEF_POS",
    "ACTION_EEF_POS_2",
    "ACTION_EEF_ROT",
    "ACTION_EEF_ROT_2",
    "ACTION_GRIPPER",
    "ACTION_GRIPPER_2",
    "ACTION_JOINT_POS",
    "ACTION_JOINT_POS_2",
    "ACTION_JOINT_VEL",
    "CHANNEL_ORDERS",
    "CROP_MODES",
    "DESCRIBE_METADATA_KEY",
    "DESCRIBE_SCHEMA_VERSION",
    "EEF_POS",
    "EEF_POS_2",
    "EEF_ROT",
    "EEF_ROT_2",
    "ENV_BRANCH_METADATA_KEY",
    "ENV_METADATA_KEY",
    "ENV_RESET_OPTIONS_KEY",
    "GRIPPER_POS",
    "GRIPPER_POS_2",
    "IMAGE_LAYOUTS",
    "IMAGE_PRIMARY",
    "IMAGE_SECONDARY",
    "IMAGE_WRIST",
    "IMAGE_WRIST_2",
    "INSTRUCTION",
    "JOINT_POS",
    "JOINT_VEL",
    "MODEL_METADATA_KEY",
    "RESAMPLES",
    "ROTATION_DIMS",
    # sandboxes
    "sandbox_start_env",
    "sandbox_stop_env",
    "sandbox_reap_orphans",
    # frames
    "PyViewer",
    "PyVideoWriter",
    # command line
    "run_cli",
    # errors
    "TovrelException",
    "EnvironmentException",
    "ProtocolException",
]
