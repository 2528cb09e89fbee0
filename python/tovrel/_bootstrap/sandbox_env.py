"""The entry point of a tovrel sandbox container.

Reads the bootstrap payload from ``TOVREL_BOOTSTRAP_JSON``, imports the requested modules,
makes the environment and serves it on ``tcp://0.0.0.0:$TOVREL_PORT`` until the container
is stopped. A Gymnasium source is made with ``gymnasium.make`` (``gymnasium.make_vec`` for
several copies); a repository source runs ``make_env(suite=None, task=None, **kwargs)`` from
the ``env.py`` at its root. Any failure ends the process with status 1 and a traceback,
which the host shows among the container's logs.
"""

import importlib
import json
import os
import signal
import sys

WORKDIR = "/opt/tovrel"
DEFAULT_PORT = "50051"


def _read_spec():
    text = os.environ.get("TOVREL_BOOTSTRAP_JSON")
    if not text:
        raise RuntimeError("TOVREL_BOOTSTRAP_JSON is not set")
    document = json.loads(text)
    spec = document.get("spec") if isinstance(document, dict) else None
    if not isinstance(spec, dict):
        raise RuntimeError("TOVREL_BOOTSTRAP_JSON must be an object with a 'spec' object")
    return spec


def _make_hf_factory(spec, kwargs):
    source_dir = os.path.join(WORKDIR, spec.get("source_subdir") or "source")
    sys.path.insert(0, source_dir)
    module = importlib.import_module("env")
    make_env = getattr(module, "make_env", None)
    if not callable(make_env):
        raise RuntimeError(f"{source_dir}/env.py must define make_env(suite=None, task=None, **kwargs)")
    return lambda: make_env(suite=spec.get("suite"), task=spec.get("task"), **kwargs)


def _make_environment(spec):
    import gymnasium

    kwargs = spec.get("kwargs") or {}
    num_envs = int(spec.get("num_envs") or 1)
    mode = spec.get("vectorization_mode") or "sync"
    kind = spec.get("kind")
    if kind == "gym":
        env_id = spec["env_id"]
        if num_envs == 1:
            return gymnasium.make(env_id, **kwargs), False
        return gymnasium.make_vec(env_id, num_envs=num_envs, vectorization_mode=mode, **kwargs), True
    if kind == "hf":
        factory = _make_hf_factory(spec, kwargs)
        if num_envs == 1:
            return factory(), False
        vector_class = gymnasium.vector.AsyncVectorEnv if mode == "async" else gymnasium.vector.SyncVectorEnv
        return vector_class([factory for _ in range(num_envs)]), True
    raise RuntimeError(f"unknown sandbox source kind {kind!r}")


def main():
    # Until the server takes SIGTERM over, stop at once: as the container's first process,
    # Python would otherwise ignore it and `docker stop` would wait for its grace period.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    spec = _read_spec()
    for name in spec.get("imports") or []:
        importlib.import_module(name)
    env, vectorized = _make_environment(spec)

    from tovrel import PyEnvServer, PyVectorEnvServer

    address = f"tcp://0.0.0.0:{os.environ.get('TOVREL_PORT', DEFAULT_PORT)}"
    server = PyVectorEnvServer(env, address) if vectorized else PyEnvServer(env, address)
    server.serve()


if __name__ == "__main__":
    main()
