"""The module surface: names, docstrings, argument matching, conversions and
the fault barrier, shared by every exported callable."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tovrik
from conftest import ABSURD_MEMORY, internal_failure_of

NAMES = [
    "__version__", "free_diffusion_deff", "crowded_diffusion_deff", "cubic_lattice",
    "volume_fraction", "mean_residence_time", "binding_free_energy", "tauramd_egress_time",
    "escape_path", "r2_score", "gpu_available", "crowded_diffusion_deff_gpu", "Forest",
]


def test_module_attributes():
    assert tovrik.__version__ == "0.3.0"
    assert tovrik.__doc__ == ""
    assert tovrik.__all__ == NAMES
    assert not hasattr(tovrik, "InternalFailure")
    for name in NAMES[1:-1]:
        fn = getattr(tovrik, name)
        assert fn.__self__ is tovrik
        assert fn.__module__ == "tovrik"
        assert fn.__name__ == name
    assert tovrik.Forest.__module__ == "builtins"
    assert tovrik.Forest.__qualname__ == "Forest"


def test_text_signature_and_description():
    f = tovrik.free_diffusion_deff
    assert f.__text_signature__ == "(d0, dt, steps, replicas, seed=0)"
    assert f.__doc__ == ("Free-tracer effective diffusion coefficient, `MSD / (6 t)`, which "
                         "recovers\n`d0` in free space.")


def test_shared_object_exports_only_the_entry_point():
    nm = subprocess.run(["nm", "-D", "--defined-only", tovrik.__file__],
                        capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available: " + nm.stderr.strip())
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_tovrik"]


MATCHING = [
    (lambda: tovrik.free_diffusion_deff(),
     "free_diffusion_deff() missing 4 required positional arguments: "
     "'d0', 'dt', 'steps', and 'replicas'"),
    (lambda: tovrik.free_diffusion_deff(1.0, 1.0, 1),
     "free_diffusion_deff() missing 1 required positional argument: 'replicas'"),
    (lambda: tovrik.free_diffusion_deff(1.0, 1.0),
     "free_diffusion_deff() missing 2 required positional arguments: 'steps' and 'replicas'"),
    (lambda: tovrik.free_diffusion_deff(1.0, steps=1),
     "free_diffusion_deff() missing 2 required positional arguments: 'dt' and 'replicas'"),
    (lambda: tovrik.free_diffusion_deff(1, 2, 3, 4, 5, 6),
     "free_diffusion_deff() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: tovrik.free_diffusion_deff(1.0, 1.0, 1, 1, d0=2.0),
     "free_diffusion_deff() got multiple values for argument 'd0'"),
    (lambda: tovrik.free_diffusion_deff(1.0, 1.0, 1, 1, Seed=2),
     "free_diffusion_deff() got an unexpected keyword argument 'Seed'"),
    (lambda: tovrik.r2_score([1.0]),
     "r2_score() missing 1 required positional argument: 'y_pred'"),
    (lambda: tovrik.r2_score([1.0], [1.0], [1.0]),
     "r2_score() takes 2 positional arguments but 3 were given"),
    (lambda: tovrik.binding_free_energy(1, 2, 3, 4, 5, 6),
     "binding_free_energy() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda: tovrik.binding_free_energy(1.0, 2.0, r_b=3.0),
     "binding_free_energy() got multiple values for argument 'r_b'"),
    (lambda: tovrik.binding_free_energy(1.0, 2.0, KT=1.0),
     "binding_free_energy() got an unexpected keyword argument 'KT'"),
    (lambda: tovrik.gpu_available(1), None),  # the host's own refusal
]


@pytest.mark.parametrize("thunk,message", MATCHING)
def test_argument_matching_messages(thunk, message):
    with pytest.raises(TypeError) as excinfo:
        thunk()
    assert type(excinfo.value) is TypeError
    if message is not None:
        assert str(excinfo.value) == message


def test_keywords_fill_any_parameter():
    by_position = tovrik.free_diffusion_deff(1.0, 0.01, 5, 3, 9)
    by_keyword = tovrik.free_diffusion_deff(seed=9, replicas=3, steps=5, dt=0.01, d0=1.0)
    assert by_position == by_keyword
    assert tovrik.free_diffusion_deff(1.0, 0.01, 5, 1) == tovrik.free_diffusion_deff(1.0, 0.01, 5, 1, 0)


class WithFloat:
    def __float__(self):
        return 0.5


class WithIndex:
    def __index__(self):
        return 3


class TypeErrorSubclass(TypeError):
    pass


class FailingFloat:
    def __float__(self):
        raise TypeErrorSubclass("custom refusal")


class ChainedFailure:
    def __float__(self):
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise TypeError("outer") from inner


@pytest.mark.parametrize("value", [3, 3.0, True, WithFloat(), WithIndex(), np.float64(0.5),
                                   np.float32(0.5), np.int64(2)])
def test_float_conversion_accepts(value):
    expected = tovrik.free_diffusion_deff(float(value), 0.01, 4, 2, 1)
    assert tovrik.free_diffusion_deff(value, 0.01, 4, 2, 1) == expected


@pytest.mark.parametrize("kwargs,exc,prefix", [
    ({"steps": 10.0}, TypeError, "argument 'steps': "),
    ({"replicas": "3"}, TypeError, "argument 'replicas': "),
    ({"seed": None}, TypeError, "argument 'seed': "),
    ({"d0": "3"}, TypeError, "argument 'd0': "),
    ({"dt": None}, TypeError, "argument 'dt': "),
    ({"seed": -1}, OverflowError, ""),
    ({"seed": 2 ** 64}, OverflowError, ""),
    ({"steps": -5}, OverflowError, ""),
    ({"d0": 10 ** 400}, OverflowError, ""),
    ({"d0": FailingFloat()}, TypeErrorSubclass, "custom refusal"),
])
def test_scalar_conversion_failures(kwargs, exc, prefix):
    args = {"d0": 1.0, "dt": 0.01, "steps": 2, "replicas": 1, "seed": 0}
    args.update(kwargs)
    with pytest.raises(exc) as excinfo:
        tovrik.free_diffusion_deff(**args)
    assert type(excinfo.value) is exc
    assert str(excinfo.value).startswith(prefix)
    if exc is not TypeError:
        assert "argument '" not in str(excinfo.value)


def test_renamed_type_error_keeps_the_cause():
    with pytest.raises(TypeError) as excinfo:
        tovrik.free_diffusion_deff(ChainedFailure(), 0.01, 2, 1)
    assert str(excinfo.value) == "argument 'd0': outer"
    assert isinstance(excinfo.value.__cause__, KeyError)


@pytest.mark.parametrize("seed,same_as", [(True, 1), (False, 0), (WithIndex(), 3),
                                          (np.uint64(2 ** 64 - 1), 2 ** 64 - 1)])
def test_integer_conversion_accepts(seed, same_as):
    assert (tovrik.free_diffusion_deff(1.0, 0.01, 3, 2, seed)
            == tovrik.free_diffusion_deff(1.0, 0.01, 3, 2, same_as))


@pytest.mark.parametrize("y,ok", [
    ([1.0, 2.0, 4.0], True), ((1.0, 2.0, 4.0), True), (range(1, 4), True),
    (np.array([1.0, 2.0, 4.0]), True), ([1, True, np.float32(4.0)], True),
])
def test_sequence_conversion_accepts(y, ok):
    assert tovrik.r2_score(y, y) == 1.0


class Hinted:
    """A sequence whose length is only a hint: it has none (None: __len__
    raises TypeError, as for an object without a length), overstates, or
    raises the exception given."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if self.length is None:
            raise TypeError("no length")
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("length", [
    None, pytest.param(2 ** 40, marks=ABSURD_MEMORY), 2 ** 62, RuntimeError("len broke"),
    ValueError("len broke"), MemoryError(), OverflowError("too long"), SystemExit(3),
], ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else repr(v))
def test_sequence_length_is_only_a_hint(length):
    # A length that fails, whatever the exception of __len__, or that cannot
    # be reserved is ignored: the elements are taken as the iteration yields
    # them.
    assert tovrik.r2_score(Hinted([0.0, 1.0, 2.0], length), [0.0, 1.0, 2.0]) == 1.0
    forest = tovrik.Forest.fit(Hinted([[1.0], [2.0]], length), [1.0, 1.0], n_trees=1)
    assert forest.predict([1.0]) == 1.0
    assert math.isnan(tovrik.crowded_diffusion_deff(1.0, 0.01, 0, 1, 5.0,
                                                    Hinted([(0, 0, 0)], length), 1.0, 1.0))


def test_ctrl_c_while_len_runs_is_never_swallowed():
    # The one failure of the length that ends the conversion, with itself.
    error = KeyboardInterrupt()
    for call in (lambda x: tovrik.r2_score(x, [0.0]),
                 lambda x: tovrik.Forest.fit([[1.0]], x, n_trees=1),
                 lambda x: tovrik.crowded_diffusion_deff(1.0, 0.01, 0, 1, 5.0, Hinted([(0, 0, 0)], error), 1.0, 1.0)):
        with pytest.raises(KeyboardInterrupt) as excinfo:
            call(Hinted([0.0], error))
        assert excinfo.value is error


@pytest.mark.parametrize("value,exc,message", [
    ("123", TypeError, None),
    (5, TypeError, "argument 'y_true': 'int' object is not an instance of 'Sequence'"),
    (None, TypeError, "argument 'y_true': 'None' is not an instance of 'Sequence'"),
    ({1.0, 2.0}, TypeError, "argument 'y_true': 'set' object is not an instance of 'Sequence'"),
    ([1.0, "x"], TypeError, None),
])
def test_sequence_conversion_refuses(value, exc, message):
    with pytest.raises(exc) as excinfo:
        tovrik.r2_score(value, [1.0])
    assert str(excinfo.value).startswith("argument 'y_true': ")
    if message is not None:
        assert str(excinfo.value) == message


@pytest.mark.parametrize("crowders,exc,message", [
    ([[0, 0, 0]], TypeError, "argument 'crowders': 'list' object is not an instance of 'tuple'"),
    ([(0, 0)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([(0, 0, 0, 0)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
    ("abc", TypeError, None),
    ([(0, 0, "z")], TypeError, None),
])
def test_triple_sequence_refuses(crowders, exc, message):
    with pytest.raises(exc) as excinfo:
        tovrik.crowded_diffusion_deff(1.0, 0.01, 1, 1, 5.0, crowders, 1.0, 1.0)
    assert type(excinfo.value) is exc
    if exc is TypeError:
        assert str(excinfo.value).startswith("argument 'crowders': ")
    if message is not None:
        assert str(excinfo.value) == message


def test_triple_sequence_accepts_tuples_of_numbers():
    value = tovrik.crowded_diffusion_deff(1.0, 0.01, 1, 1, 5.0, [(0, 0, 0)], 1.0, 1.0)
    assert math.isfinite(value)


def test_text_conversion():
    with pytest.raises(TypeError) as excinfo:
        tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 1, 1, 5.0, [], 1.0, 1.0, 0, 32)
    assert str(excinfo.value) == "argument 'precision': 'int' object is not an instance of 'str'"
    with pytest.raises(UnicodeEncodeError):
        tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 1, 1, 5.0, [], 1.0, 1.0, 0, "\udc80")


def test_first_failing_conversion_is_reported():
    with pytest.raises(TypeError) as excinfo:
        tovrik.free_diffusion_deff("a", "b", 1.5, None)
    assert str(excinfo.value).startswith("argument 'd0': ")


def test_internal_failure_escapes_except_exception_and_module_recovers():
    with pytest.raises(BaseException) as excinfo:
        try:
            tovrik.free_diffusion_deff(-1.0, 0.01, 10, 4)
        except Exception:  # must not catch it
            pytest.fail("InternalFailure was caught by except Exception")
    message = internal_failure_of(excinfo)
    assert message.startswith("sigma is finite and non-negative")
    assert excinfo.value.args == (message,)
    # the class is one per process
    with pytest.raises(BaseException) as again:
        tovrik.free_diffusion_deff(1.0, -0.01, 10, 4)
    assert type(again.value) is type(excinfo.value)
    assert math.isfinite(tovrik.free_diffusion_deff(1.0, 0.01, 10, 4))


def test_internal_failure_is_reported_on_standard_error():
    script = textwrap.dedent("""
        import tovrik
        try:
            tovrik.free_diffusion_deff(-1.0, 0.01, 10, 4)
        except BaseException as e:
            print(type(e).__name__)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "InternalFailure"
    assert "sigma is finite and non-negative" in run.stderr
    assert "rng.cpp:" in run.stderr  # the source location of the failure


def test_fresh_import_in_subinterpreter_free_process():
    # A second module object from the same shared object gets its own __all__.
    import importlib.util
    found = importlib.util.find_spec("tovrik")
    other = importlib.util.module_from_spec(found)
    found.loader.exec_module(other)
    assert other is not tovrik
    assert other.__all__ == NAMES
    assert other.__all__ is not tovrik.__all__
    assert other.Forest is tovrik.Forest
