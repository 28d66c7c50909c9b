"""Long calls stop promptly on Ctrl-C: a child process receives SIGINT in the
middle of a call, raises KeyboardInterrupt within a second, and the module
keeps working.  Every long loop answers, not only the gaps between replicas:
one replica of three billion steps, a few long walkers, a recorded path, and
calls made after others have run in the same process.  A process also ends
normally while one of its threads is inside a call."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED, interrupt_child, sigint_child

LONG_CALLS = {
    "free": "tovrik.free_diffusion_deff(1.0, 0.01, 20000, 10**9, 1)",
    "free-one-replica": "tovrik.free_diffusion_deff(1.0, 0.01, 3 * 10**9, 1)",
    "free-16-replicas": "tovrik.free_diffusion_deff(1.0, 0.01, 3 * 10**8, 16)",
    "crowded-3-walkers": "tovrik.crowded_diffusion_deff(1.0, 1e-4, 10**10, 3, 10.0, "
                         "tovrik.cubic_lattice(10.0, 10), 0.5, 1.0, 1)",
    "escape-path": "tovrik.escape_path(0.0, 1e9, 1.0, 1e-4, 0.0, 0, 10**12, 10**9, 1)",
    "crowded": "tovrik.crowded_diffusion_deff(1.0, 1e-4, 2000, 10**9, 10.0, "
               "tovrik.cubic_lattice(10.0, 10), 0.5, 1.0, 1)",
    "residence": "tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-4, 10**5, 10**9, 1)",
    "egress": "tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-4, 1.0, 10, 10**5, 10**9, 1)",
    "forest": "tovrik.Forest.fit(X, Y, n_trees=10**7, max_depth=6, seed=1)",
}

CHILD = textwrap.dedent("""
    import random, sys, time
    import tovrik
    rnd = random.Random(0)
    X = [[rnd.random() for _ in range(5)] for _ in range(2000)]
    Y = [sum(r) for r in X]
    # Earlier calls in the same process must not change how a later one stops.
    tovrik.free_diffusion_deff(1.0, 0.01, 10, 10, 1)
    tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 100, 10, 1)
    print("ready", flush=True)
    t0 = time.monotonic()
    try:
        CALL
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("after", tovrik.free_diffusion_deff(1.0, 0.01, 10, 10, 1), flush=True)
""")


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_sigint_interrupts_a_long_call(name):
    interrupt_child(CHILD.replace("CALL", LONG_CALLS[name]))


# ---- threads that the interpreter ends inside a call ---------------------------
#
# At exit the interpreter ends every daemon thread that takes its lock after
# finalisation has begun (pthread_exit): a tovrik_lab call does so to look
# for Ctrl-C and to report progress while its work runs, a tovrik call when
# Python code of a conversion runs.  The thread unwinds through the call,
# which must let it go (stopping and waiting for its work first), and the
# process ends as it should.

THREAD_PRELUDE = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np
    import tovrik, tovrik_lab as tl
    rnd = np.random.default_rng(0)
    X = rnd.random((2000, 5))
    y = X.sum(axis=1)

    class Slow:
        def __float__(self):
            time.sleep(0.001)
            return 1.0

    class SlowItems:
        def __len__(self):
            return 10**7
        def __getitem__(self, i):
            if i >= 10**7:
                raise IndexError
            return Slow()

    def slow_report(done, total):
        time.sleep(0.02)
""")

THREAD_CALLS = {
    "free": "tl.free_diffusion(1.0, 0.01, 10**12, 1, 1)",
    "crowded": "tl.crowded_diffusion(1.0, 1e-4, 10**10, 3, 10.0, tl.cubic_lattice(10.0, 10), "
               "0.5, 1.0, 1)",
    "residence": "tl.residence_times(2.0, 1.0, 1.0, 1e-4, 10**6, 10**8, 1)",
    "egress": "tl.egress_times(2.0, 1.0, 1.0, 1e-4, 1.0, 10, 10**6, 10**8, 1)",
    "forest-estimator": "tl.ForestRegressor(n_estimators=10**6, max_depth=6, random_state=1).fit(X, y)",
    "progress-report": "tl.free_diffusion(1.0, 0.01, 10**4, 10**9, 1, progress=slow_report)",
    # Short calls one after another: the thread may also be ended as a call
    # takes the lock back for good.
    "many-short-calls": "[tl.free_diffusion(1.0, 0.01, 200, 64, 1) for _ in iter(int, 1)]",
    "tovrik-conversion": "tovrik.r2_score(SlowItems(), [1.0])",
}

AT_EXIT = """
threading.Thread(target=lambda: CALL, daemon=True).start()
time.sleep(1.0)
"""

# The same in a child forked after the pool started, whose work runs on a
# thread of its own (the pool's workers do not survive a fork).
AT_EXIT_FORKED = """
tl.free_diffusion(1.0, 0.01, 50, 64, 1)
pid = os.fork()
if pid == 0:
    threading.Thread(target=lambda: CALL, daemon=True).start()
    time.sleep(1.0)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


# AddressSanitizer does not follow the unwinding of a thread that pthread_exit
# ends: the shadow of the frames it leaves stays poisoned, and its runtime
# then reports a false error on the thread's way out of any instrumented
# frame that rethrows.  (The C++ suites check the same path under it with a
# thread of their own.)
ENDED_THREADS = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer cannot follow a thread "
                                                     "ended by pthread_exit")


def run_at_exit(script):
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert "FATAL" not in run.stderr and "internal failure" not in run.stderr, run.stderr


@ENDED_THREADS
@pytest.mark.parametrize("name", sorted(THREAD_CALLS))
def test_a_daemon_thread_inside_a_call_lets_the_process_exit(name):
    run_at_exit(THREAD_PRELUDE + AT_EXIT.replace("CALL", THREAD_CALLS[name]))


@ENDED_THREADS
@pytest.mark.parametrize("name", ["free", "forest-estimator"])
def test_a_daemon_thread_inside_a_call_lets_a_forked_child_exit(name):
    run_at_exit(THREAD_PRELUDE + AT_EXIT_FORKED.replace("CALL", THREAD_CALLS[name]))


CTRL_C_WHILE_A_THREAD_COMPUTES = """
worker = threading.Thread(target=lambda: CALL, daemon=True)
worker.start()
print("ready", flush=True)
try:
    worker.join()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@ENDED_THREADS
@pytest.mark.parametrize("name", sorted(set(THREAD_CALLS) - {"tovrik-conversion"}))
def test_ctrl_c_in_the_main_thread_while_a_thread_computes(name):
    # The main thread stops waiting and the program ends, its worker thread
    # still inside the call: the process exits with status 0.
    sigint_child(THREAD_PRELUDE + CTRL_C_WHILE_A_THREAD_COMPUTES.replace("CALL", THREAD_CALLS[name]))
