"""What the benchmarks share: interleaved timing, tovrik in a child process
(another build of it, or pinned to one CPU), and how a missing peer is told.

Every benchmark times its contestants in rounds, one call of each per round in
turn, so that a burst of load from elsewhere on the machine hits them alike;
it reports the best time of each and the spread of its times (median / best).
Beside the wall-clock time it keeps the CPU time the call's process spent
(all its threads): on a machine shared with other work, CPU time per step is
the cost that does not depend on how many cores were free.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def cores():
    """CPUs this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


class Timing:
    """The wall-clock and CPU times of one contestant over the rounds, and its
    last value."""

    def __init__(self, name):
        self.name = name
        self.times = []
        self.cpu_times = []
        self.value = None

    @property
    def best(self):
        return min(self.times)

    @property
    def best_cpu(self):
        return min(self.cpu_times)

    @property
    def spread(self):
        """Median over best: 1.00 on a quiet machine."""
        return statistics.median(self.times) / self.best


def interleaved(contestants, rounds):
    """Times each callable of `contestants` (name -> fn returning a value, or
    self_timed(...) when it timed itself) once per round, in turn; returns
    name -> Timing."""
    out = {name: Timing(name) for name in contestants}
    for _ in range(rounds):
        for name, fn in contestants.items():
            t0, c0 = time.perf_counter(), time.process_time()
            r = fn()
            elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
            if isinstance(r, tuple) and len(r) == 2 and r[0] == "timed":
                elapsed, cpu, r = r[1]
            out[name].times.append(elapsed)
            out[name].cpu_times.append(cpu)
            out[name].value = r
    return out


def self_timed(seconds, cpu_seconds, value):
    """What a contestant that timed its own work returns to interleaved()."""
    return ("timed", (seconds, cpu_seconds, value))


CHILD = r"""
import json, os, sys, time
setup = json.loads(sys.argv[1])
if setup.get("one_cpu"):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
if setup.get("path"):
    sys.path.insert(0, setup["path"])
import tovrik
print(json.dumps({"file": tovrik.__file__}), flush=True)
for line in sys.stdin:  # one timed call per request line
    name, args = json.loads(line)
    # JSON has no tuples: sequences of triples (crowders) go back to tuples.
    args = [[tuple(v) for v in a] if isinstance(a, list) and a and isinstance(a[0], list)
            else a for a in args]
    t0, c0 = time.perf_counter(), time.process_time()
    value = getattr(tovrik, name)(*args)
    print(json.dumps([time.perf_counter() - t0, time.process_time() - c0, value]), flush=True)
"""


class TovrikChild:
    """tovrik in a child process, called one timed call at a time: the module
    found in `path` (another build, for before/after figures), or this one
    pinned to a single CPU before import (the pool sizes itself from it)."""

    def __init__(self, path=None, one_cpu=False):
        env = dict(os.environ)
        if path is None:
            env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD, json.dumps({"path": path, "one_cpu": one_cpu})],
            text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.file = json.loads(self.proc.stdout.readline())["file"]

    def call(self, name, *args):
        """Runs tovrik.name(*args) there; returns self_timed(seconds, value)."""
        self.proc.stdin.write(json.dumps([name, list(args)]) + "\n")
        self.proc.stdin.flush()
        seconds, cpu, value = json.loads(self.proc.stdout.readline())
        return self_timed(seconds, cpu, value)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def baseline_argument(parser):
    parser.add_argument(
        "--baseline", metavar="DIR", default=None,
        help="also time the tovrik module found in DIR (another build, e.g. the "
             "bindings directory of an older build tree), interleaved with this one")


def missing(peer, why, how):
    print(f"  ({peer} skipped: {why}; {how})")


def native_generator_ns(build_dir=None):
    """ns per standard normal variate of tovrik's generator alone (one thread,
    blocks of variates), from the native bench_rng of a test build; None
    when it has not been built."""
    import pathlib
    import re
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(build_dir or os.environ.get("TOVRIK_TEST_BUILD_DIR", root / "build" / "test"))
    exe = build / "bench" / "bench_rng"
    if not exe.exists():
        return None, f"native generator benchmark not built: {exe} (run scripts/test.sh)"
    out = subprocess.run([str(exe), "20000000"], capture_output=True, text=True).stdout
    m = re.search(r"([0-9.]+) ns in blocks", out)
    return (float(m.group(1)), None) if m else (None, "unexpected bench_rng output: " + out)
