"""Shared helpers of the host-surface tests."""
import json
import os
import pathlib
import signal
import struct
import queue
import subprocess
import sys
import threading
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
# The statistical checks of many walks take ten times longer under the
# sanitizer; the native paths they use run there in the lighter tests, and the
# checks themselves run in full in the unsanitized suites.
STATISTICS_OF_MANY_WALKS = pytest.mark.skipif(
    SANITIZED, reason="a statistical check of many walks; its native paths run in lighter tests here")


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


# Put first in a child's script: a process started with SIGINT ignored (as a
# job started in the background of a non-interactive shell is) would
# otherwise ignore Ctrl-C too, and a test waiting for its interruption would
# wait for ever.
SIGINT_RAISES = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def sigint_child(script, wait=0.7, env=None):
    """Runs `script` in a child process, which prints "ready" just before its
    long call and "interrupted" when the call raised KeyboardInterrupt.  Sends
    SIGINT `wait` seconds after "ready", asserts that the call was interrupted
    within a second and that the child then exits cleanly, and returns the
    lines the child printed after "interrupted"."""
    if env is None:
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    child = subprocess.Popen([sys.executable, "-c", SIGINT_RAISES + script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    # The child's lines are read on a thread of their own, so that a child
    # that never prints fails the test instead of hanging it.
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in child.stdout] + [lines.put("")],
                              daemon=True)
    reader.start()

    def next_line(timeout):
        try:
            return lines.get(timeout=timeout).strip()
        except queue.Empty:
            child.kill()
            raise AssertionError(f"the child printed nothing for {timeout} s: {child.stderr.read()}") from None

    try:
        assert next_line(120) == "ready", child.stderr.read()
        time.sleep(wait)  # well inside the call
        assert child.poll() is None, child.stderr.read()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = next_line(30)
        latency = time.monotonic() - sent
        assert line == "interrupted", child.stderr.read()
        assert latency < 1.0
        # The child prints a few short lines: they fit in the pipe, so it can
        # end before they are read.
        assert child.wait(timeout=20) == 0, child.stderr.read()
        reader.join(timeout=20)
        rest = []
        while not lines.empty():
            rest.append(lines.get())
        return "".join(rest).splitlines()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def interrupt_child(script, wait=0.7):
    """sigint_child for a script that prints "after" and a positive number
    from a short call once interrupted: the module still works."""
    after = sigint_child(script, wait)[0].split()
    assert after[0] == "after" and float(after[1]) > 0.0
