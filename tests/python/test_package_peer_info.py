"""Importing the package makes every handshake of this process describe Python: seen here by a
grpcio peer in the handshake reply of a server started in this process."""

import json
import pathlib
import platform
import subprocess
import sys
import textwrap
from importlib import metadata

import gymnasium as gym
import numpy as np
import pytest

import tovrel
from tovrel import _peer_info


def test_the_collector_describes_this_interpreter():
    info = _peer_info.collect_peer_info()
    assert info["language"] == "python"
    assert info["language_version"] == platform.python_version()
    assert info["package_version"] == tovrel.__version__
    assert (info["os"], info["arch"]) == ("linux", "x86_64")
    assert info["os_version"] == platform.release()
    assert info["framework_versions"]["numpy"] == np.__version__
    assert info["framework_versions"]["gymnasium"] == gym.__version__
    assert all(isinstance(v, str) and v for v in info["framework_versions"].values())
    tovrel._tovrel._set_python_peer_info(**info)  # every value is of a type the override takes


def test_frameworks_that_are_not_installed_are_left_out(monkeypatch):
    def version(name):
        if name == "numpy":
            return "2.0"
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(_peer_info.metadata, "version", version)
    assert _peer_info.framework_versions(("numpy", "torch")) == {"numpy": "2.0"}


def test_a_failing_probe_leaves_its_field_out(monkeypatch):
    def broken():
        raise OSError("no uname")

    monkeypatch.setattr(_peer_info.platform, "release", broken)
    info = _peer_info.collect_peer_info()
    assert "os_version" not in info and info["language"] == "python"


# A fresh process: the import is what installs the description, and other tests of this session
# install descriptions of their own.
HANDSHAKE = textwrap.dedent("""
    import json, pathlib, sys
    import grpc, gymnasium as gym
    import tovrel

    tovrel.__path__.append(str(pathlib.Path(sys.argv[1]) / "tovrel"))
    from tovrel.env.v1 import env_pb2 as pb

    server = tovrel.PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    server.start()
    with grpc.insecure_channel(server.address()[len("tcp://"):]) as channel:
        handshake = channel.unary_unary("/tovrel.env.v1.EnvService/Handshake",
                                        request_serializer=pb.HandshakeRequest.SerializeToString,
                                        response_deserializer=pb.HandshakeResponse.FromString)
        request = pb.HandshakeRequest()
        request.base.protocol_generation = "tovrel-wire-v1"
        request.base.peer_info.component = "grpcio-peer"
        peer = handshake(request, timeout=30).base.peer_info
    server.shutdown()
    print(json.dumps({"component": peer.component, "language": peer.language,
                      "language_version": peer.language_version, "package_version": peer.package_version,
                      "os": peer.os, "os_version": peer.os_version, "arch": peer.arch,
                      "framework_versions": dict(peer.framework_versions)}))
""")


def test_a_grpcio_peer_sees_python_in_the_handshake(wire_pb2):
    stubs = pathlib.Path(wire_pb2.__file__).parents[3]
    run = subprocess.run([sys.executable, "-c", HANDSHAKE, str(stubs)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    peer = json.loads(run.stdout)
    assert peer["component"] == "tovrel-env"
    assert (peer["language"], peer["language_version"]) == ("python", platform.python_version())
    assert peer["package_version"] == tovrel.__version__
    assert (peer["os"], peer["os_version"], peer["arch"]) == ("linux", platform.release(), "x86_64")
    assert peer["framework_versions"]["numpy"] == np.__version__
    assert peer["framework_versions"]["gymnasium"] == gym.__version__
