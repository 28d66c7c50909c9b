"""Shared helpers of the host-surface tests."""
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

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


def interrupt_child(script, wait=0.7):
    """Runs `script` in a child process, which prints "ready" just before its
    long call, then the outcome of the call ("interrupted" when it raised
    KeyboardInterrupt), then "after" and a number from a short call.  Sends
    SIGINT `wait` seconds after "ready" and asserts that the call was
    interrupted within a second and that the module still works."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(wait)  # well inside the call
        assert child.poll() is None, child.stderr.read()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        latency = time.monotonic() - sent
        assert line == "interrupted", child.stderr.read()
        assert latency < 1.0
        after = child.stdout.readline().split()
        assert after[0] == "after" and float(after[1]) > 0.0
        assert child.wait(timeout=10) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
