import pytest

import _tovrel_testing as testing
from tovrel import _tovrel


def test_hierarchy_names_and_docstrings():
    tovrel_exc, protocol, environment = _tovrel.TovrelException, _tovrel.ProtocolException, _tovrel.EnvironmentException
    assert issubclass(tovrel_exc, RuntimeError)
    assert issubclass(protocol, tovrel_exc) and issubclass(environment, tovrel_exc)
    for cls, name, doc in [
        (tovrel_exc, "TovrelException", "Base exception for Tovrel errors"),
        (protocol, "ProtocolException", "Protocol-level errors (generation mismatch, invalid messages)"),
        (environment, "EnvironmentException", "Environment-level errors (from the spaces environment)"),
    ]:
        assert cls.__module__ == "_tovrel"
        assert cls.__name__ == name
        assert cls.__doc__ == doc
    for cls in (tovrel_exc, protocol, environment):
        with pytest.raises(RuntimeError):
            raise cls("x")
    assert str(environment("[CRASHED] boom")) == "[CRASHED] boom"
    assert environment("m").args == ("m",)


@pytest.mark.parametrize(
    "kind, text, nanoseconds, error, message",
    [
        ("address", "nowhere:0", 0, ValueError, "invalid address: nowhere:0"),
        ("connection", "connection refused", 0, ConnectionError, "connection refused"),
        ("timeout", "", 1_500_000_000, TimeoutError, "operation timed out after 1.5s"),
        ("timeout", "", 250_000_000, TimeoutError, "operation timed out after 250ms"),
        ("TIMEOUT", "step took too long", 0, TimeoutError, "[TIMEOUT] step took too long"),
        ("INVALID_ACTION", "bad action", 0, ValueError, "[INVALID_ACTION] bad action"),
        ("CANCELLED", "stopped", 0, RuntimeError, "[CANCELLED] stopped"),
        ("CRASHED", "segfault", 0, _tovrel.EnvironmentException, "[CRASHED] segfault"),
        ("NOT_READY", "wait", 0, _tovrel.EnvironmentException, "[NOT_READY] wait"),
        ("UNSPECIFIED", "odd", 0, _tovrel.EnvironmentException, "[UNSPECIFIED] odd"),
        ("model", "predict failed", 0, RuntimeError, "model error: predict failed"),
        ("server", "bind failed", 0, RuntimeError, "server error: bind failed"),
        ("internal", "remote env contract missing action_space", 0, RuntimeError,
         "remote env contract missing action_space"),
        ("timeout", "", 12_500, TimeoutError, "operation timed out after 12.5\u00b5s"),
        ("timeout", "", 0, TimeoutError, "operation timed out after 0ns"),
        ("timeout", "model close", 1_000_000_000, TimeoutError, "model close timed out after 1s"),
        ("BUSY", "later", 0, _tovrel.EnvironmentException, "[BUSY] later"),
        ("INTERNAL", "oops", 0, _tovrel.EnvironmentException, "[INTERNAL] oops"),
        ("CLOSED", "gone", 0, _tovrel.EnvironmentException, "[CLOSED] gone"),
    ],
)
def test_client_error_mapping(kind, text, nanoseconds, error, message):
    # The test module links its own copy of the helpers and so creates its own, equally
    # named exception classes: compare them by name and hierarchy.
    with pytest.raises(BaseException) as caught:
        testing.raise_core_error(kind, text, nanoseconds)
    raised = type(caught.value)
    assert (raised.__module__, raised.__qualname__) == (error.__module__, error.__qualname__)
    assert [c.__qualname__ for c in raised.__mro__] == [c.__qualname__ for c in error.__mro__]
    assert str(caught.value) == message


def test_timeout_reply_is_not_an_environment_exception():
    with pytest.raises(TimeoutError) as caught:
        testing.raise_core_error("TIMEOUT", "slow")
    assert "EnvironmentException" not in [c.__name__ for c in type(caught.value).__mro__]


def test_internal_failure_escapes_exception_handlers():
    with pytest.raises(BaseException) as caught:
        try:
            testing.raise_internal()
        except Exception:  # noqa: BLE001 - the point: this handler must not catch it
            pytest.fail("an internal failure was caught as an ordinary Exception")
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == "broken invariant"
    assert type(caught.value).__name__ == "InternalFailure"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: testing.probe(), "probe() missing 1 required positional argument: 'a'"),
        (lambda: testing.probe(1), "probe() missing 1 required keyword-only argument: 'c'"),
        (lambda: testing.probe(1, 2, 3, c=1), "probe() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: testing.probe(1, a=2, c=3), "probe() got multiple values for argument 'a'"),
        (lambda: testing.probe(1, c=2, foo=3), "probe() got an unexpected keyword argument 'foo'"),
    ],
)
def test_argument_messages(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_argument_conversions_and_notes():
    assert testing.probe(1, c=2) == (1, None, 2, None)
    assert testing.probe(a=1, b=(1, 2), c=3, d={"k": "v"}) == (1, (1, 2), 3, {"k": "v"})
    for kwargs, name in [
        ({"b": "12"}, "b"),  # a str is never split into items
        ({"b": [1, "2"]}, "b"),
        ({"b": 5}, "b"),
        ({"d": {"k": 1}}, "d"),
        ({"d": {1: "v"}}, "d"),
        ({"d": [("k", "v")]}, "d"),
    ]:
        with pytest.raises(TypeError) as caught:
            testing.probe(0, c=0, **kwargs)
        assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_keyboard_interrupt_in_a_conversion_keeps_its_type():
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as caught:
        testing.probe(0, [Interrupting()], c=0)
    assert caught.value.__notes__ == ["while processing 'b'"]


def test_objects_released_from_native_threads():
    import gc
    import weakref

    class Payload:
        pass

    released = []
    for _ in range(50):
        payload = Payload()
        weakref.finalize(payload, released.append, 1)
        testing.release_on_thread(payload)
        del payload
        gc.collect()
    assert len(released) == 50


def test_errors_carried_as_text():
    def bad_json():
        raise ValueError("kwargs JSON must decode to an object")

    with pytest.raises(RuntimeError) as caught:
        testing.carry_as_text(bad_json)
    assert str(caught.value) == "ValueError: kwargs JSON must decode to an object"

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        testing.carry_as_text(interrupted)
    assert testing.carry_as_text(lambda: 7) == 7
