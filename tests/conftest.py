"""Shared helpers of the host-surface tests."""
import json
import pathlib
import struct

import pytest

DATA = pathlib.Path(__file__).resolve().parent / "data"

# True when AddressSanitizer's runtime is in the process (the sanitizer run of
# the test command preloads it). It aborts on an allocation that cannot be
# served where a normal build throws std::bad_alloc, so the few tests that
# request absurd memory on purpose skip under it.
with open("/proc/self/maps") as _maps:
    SANITIZED = any("libasan" in line for line in _maps)
ABSURD_MEMORY = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer aborts on an absurd allocation instead of failing it")


def f64(bits):
    """The double whose IEEE-754 bit pattern is the hex text `bits` ("0x...")."""
    return struct.unpack("<d", struct.pack("<Q", int(bits, 16)))[0]


def bits(x):
    """The IEEE-754 bit pattern of the double `x`, as "0x" and 16 hex digits."""
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


@pytest.fixture(scope="session")
def vectors():
    """Reference values computed independently of tovrik."""
    with open(DATA / "engine.json") as fh:
        return json.load(fh)


def internal_failure_of(excinfo):
    """Asserts that a caught exception is tovrik's internal failure."""
    exc = excinfo.value
    assert type(exc).__name__ == "InternalFailure"
    assert not isinstance(exc, Exception)
    assert isinstance(exc, BaseException)
    return str(exc)
