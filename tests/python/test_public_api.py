"""The package's public API as `help(tovrel)` and `from tovrel import *` show it: `__all__` names
every public name of the extension module plus the package's own, and every public class,
method and function says what it does after its text signature."""

import inspect
import pydoc
import re

import tovrel
import tovrel.adapters
from tovrel import _tovrel

# Methods whose names start with an underscore but are public protocol of their class.
PUBLIC_DUNDERS = {"__array__", "__dlpack__", "__dlpack_device__"}

# Their docstring is their text signature alone by design (or empty, for the three classes
# without a constructor); help(tovrel) describes them.
SIGNATURE_ONLY = {
    "PyEnvClient",
    "PyEnvClient.address",
    "PyEnvClient.handshake",
    "PyEnvClient.observation_space",
    "PyEnvClient.action_space",
    "PyEnvClient.render",
    "PyEnvClient.close",
    "PyEnvClient.shutdown",
    "PyEnvClient.reset",
    "PyEnvClient.step",
    "PyVectorEnvClient",
    "PyVectorEnvClient.address",
    "PyVectorEnvClient.handshake",
    "PyVectorEnvClient.observation_space",
    "PyVectorEnvClient.action_space",
    "PyVectorEnvClient.render",
    "PyVectorEnvClient.close",
    "PyVectorEnvClient.shutdown",
    "PyVectorEnvClient.num_envs",
    "PyVectorEnvClient.reset",
    "PyVectorEnvClient.step",
    "PyVectorEnvServer",
    "PyVectorEnvServer.serve",
    "PyVectorEnvServer.start",
    "PyVectorEnvServer.wait",
    "PyVectorEnvServer.shutdown",
    "PyVectorEnvServer.address",
    "ServeOptions",
    "PyModel",
    "PyModel.serve",
    "PyModel.run_local",
    "PyModelClient.address",
    "PyModelClient.observation_space",
    "PyModelClient.action_space",
    "PyModelClient.predict",
    "PyModelClient.close",
    "Tensor",
    "Tensor.tobytes",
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
    "sandbox_start_env",
    "sandbox_stop_env",
    "sandbox_reap_orphans",
}
WITHOUT_CONSTRUCTOR = {"SpaceSpec", "Space", "EnvContract"}


def description(doc):
    """The text of a docstring after its text-signature block, stripped."""
    if doc is None:
        return ""
    return (doc.split("\n--\n\n", 1)[1] if "\n--\n\n" in doc else doc).strip()


def public_methods(cls):
    for name, member in vars(cls).items():
        if name.startswith("_") and name not in PUBLIC_DUNDERS:
            continue
        if inspect.isroutine(member) or isinstance(member, staticmethod):
            yield name, getattr(cls, name)


def test_all_names_the_whole_public_api_once():
    public = {name for name in dir(_tovrel) if not name.startswith("_")} | {"sanitize_metadata"}
    assert len(tovrel.__all__) == len(set(tovrel.__all__))
    assert set(tovrel.__all__) == public
    namespace = {}
    exec("from tovrel import *", namespace)
    assert public <= set(namespace)


def test_help_lists_the_classes_and_functions():
    text = pydoc.render_doc(tovrel, renderer=pydoc.plaintext)
    for name in ("class PyEnvServer", "class PyModel", "class Tensor", "adapters_resolve(", "sandbox_start_env(",
                 "class TovrelException"):
        assert name in text


def test_help_shows_the_guide_and_then_every_public_name():
    text = pydoc.render_doc(tovrel, renderer=pydoc.plaintext)
    assert text.index("DESCRIPTION") < text.index("Validation policy\n") < text.index("CLASSES")
    unlisted = [name for name in tovrel.__all__ if not re.search(rf"^ *(class )?{name}\b", text, re.MULTILINE)]
    assert unlisted == []
    # Properties are not all described: these two, which the README names, have no docstring.
    assert not tovrel.Tensor.shape.__doc__ and not tovrel.EnvContract.metadata.__doc__
    # Nor are the three classes without a constructor, which the README and the guide name.
    assert [getattr(tovrel, name).__doc__ for name in sorted(WITHOUT_CONSTRUCTOR)] == ["", "", ""]
    said = next(paragraph for paragraph in tovrel.__doc__.split("\n\n") if paragraph.startswith("Several classes"))
    assert all(f"`{name}`" in said for name in WITHOUT_CONSTRUCTOR)


def test_every_public_callable_and_method_describes_itself():
    callables = [(name, getattr(tovrel, name)) for name in tovrel.__all__ if callable(getattr(tovrel, name))]
    callables.append(("tovrel.adapters.tag", tovrel.adapters.tag))
    undocumented = []
    for name, value in callables:
        if name not in SIGNATURE_ONLY and len(description(value.__doc__)) < 20:
            undocumented.append(name)
        if inspect.isclass(value):
            undocumented += [f"{name}.{method}" for method, member in public_methods(value)
                             if f"{name}.{method}" not in SIGNATURE_ONLY and len(description(member.__doc__)) < 20]
    assert undocumented == []


def resolve(name):
    value = tovrel
    for part in name.split("."):
        value = getattr(value, part)
    return value


def test_signature_only_docstrings_stay_the_bare_signature():
    grown = [name for name in sorted(SIGNATURE_ONLY) if description(resolve(name).__doc__) != ""]
    assert grown == []
    unsigned = [name for name in sorted(SIGNATURE_ONLY - WITHOUT_CONSTRUCTOR)
                if resolve(name).__text_signature__ is None]
    assert unsigned == []


def guide_sections():
    """(title, body) of each underlined section of the package docstring."""
    lines = tovrel.__doc__.splitlines()
    starts = [i for i in range(len(lines) - 1) if lines[i] and set(lines[i + 1]) == {"-"}]
    return [(lines[start], "\n".join(lines[start + 2:end]))
            for start, end in zip(starts, starts[1:] + [len(lines) + 1])]


def test_the_package_docstring_describes_each_signature_only_name():
    sections = guide_sections()
    missing = []
    for name in sorted(SIGNATURE_ONLY):
        owner, _, member = name.partition(".")
        if not member:
            described = any(re.search(rf"\b{owner}\b", title) for title, _ in sections) or f"{owner}(" in tovrel.__doc__
        else:
            bodies = [body for title, body in sections if re.search(rf"\b{owner}\b", title)]
            described = bool(bodies) and re.search(rf"\b{member}\(", bodies[0]) is not None
        if not described:
            missing.append(name)
    assert missing == []
    assert "predict_fn(observation, context)" in pydoc.render_doc(tovrel, renderer=pydoc.plaintext)


def test_text_signatures_survive_the_descriptions():
    # A description glued to the signature without the "--" line would hide the signature.
    assert str(inspect.signature(tovrel.PyVectorEnvServer)) == "(env, address=None, *, options=None, native_values=False)"
    assert str(inspect.signature(tovrel.PyModel.serve)) == "(self, /, address, options=None)"
    assert str(inspect.signature(tovrel.box_space_spec)) == "(low, high, shape, dtype=None)"
    assert str(inspect.signature(tovrel.sandbox_stop_env)) == "(*, container_id)"
    assert str(inspect.signature(tovrel.Tensor)) == "(buffer, shape, dtype)"
