"""Fixtures shared by the Python tests."""

import importlib
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def wire_pb2(tmp_path_factory):
    """Message classes generated from proto/ by the official tooling, for grpcio peers.

    Returns the `tovrel.env.v1.env_pb2` module; the other packages are importable as
    `tovrel.<package>.v1.<package>_pb2` while the session lasts. `tovrel` is a regular package
    once the extension is imported, so the generated tree joins its search path instead of
    sys.path (where `tovrel.env` would never be looked for)."""
    from grpc_tools import protoc
    import grpc_tools

    out = tmp_path_factory.mktemp("wire_stubs")
    well_known = pathlib.Path(grpc_tools.__file__).parent / "_proto"
    protos = [str(p.relative_to(ROOT / "proto")) for p in (ROOT / "proto").rglob("*.proto")]
    args = ["protoc", f"-I{ROOT / 'proto'}", f"-I{well_known}", f"--python_out={out}"]
    assert protoc.main(args + protos) == 0
    try:
        import tovrel

        tovrel.__path__.append(str(out / "tovrel"))
        undo = lambda: tovrel.__path__.remove(str(out / "tovrel"))
    except ImportError:  # the extension is not built here: the stubs alone are the package
        sys.path.insert(0, str(out))
        undo = lambda: sys.path.remove(str(out))
    try:
        yield importlib.import_module("tovrel.env.v1.env_pb2")
    finally:
        undo()
        for name in [n for n in sys.modules if n.startswith("tovrel.") and n.endswith("_pb2")]:
            del sys.modules[name]
