"""The package's public API as `help(tovrel)` and `from tovrel import *` show it: `__all__` names
every public name of the extension module plus the package's own, and every public class,
method and function says what it does after its text signature."""

import inspect
import pydoc

import tovrel
import tovrel.adapters
from tovrel import _tovrel

# Methods whose names start with an underscore but are public protocol of their class.
PUBLIC_DUNDERS = {"__array__", "__dlpack__", "__dlpack_device__"}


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


def test_every_public_callable_and_method_describes_itself():
    callables = [(name, getattr(tovrel, name)) for name in tovrel.__all__ if callable(getattr(tovrel, name))]
    callables.append(("tovrel.adapters.tag", tovrel.adapters.tag))
    undocumented = []
    for name, value in callables:
        if len(description(value.__doc__)) < 20:
            undocumented.append(name)
        if inspect.isclass(value):
            undocumented += [f"{name}.{method}" for method, member in public_methods(value)
                             if len(description(member.__doc__)) < 20]
    assert undocumented == []


def test_text_signatures_survive_the_descriptions():
    # A description glued to the signature without the "--" line would hide the signature.
    assert str(inspect.signature(tovrel.PyVectorEnvServer)) == "(env, address=None, *, options=None, native_values=False)"
    assert str(inspect.signature(tovrel.PyModel.serve)) == "(self, /, address, options=None)"
    assert str(inspect.signature(tovrel.box_space_spec)) == "(low, high, shape, dtype=None)"
    assert str(inspect.signature(tovrel.sandbox_stop_env)) == "(*, container_id)"
    assert str(inspect.signature(tovrel.Tensor)) == "(buffer, shape, dtype)"
