"""free_diffusion_deff: reference values, degenerate inputs, statistics and
reproducibility across thread counts."""
import math
import os
import subprocess
import sys

import pytest

import tovrik
from conftest import bits, f64, internal_failure_of


def test_reference_values(vectors):
    for case in vectors["free"]:
        d0, dt = f64(case["d0"]), f64(case["dt"])
        got = tovrik.free_diffusion_deff(d0, dt, case["steps"], 1, case["seed"])
        assert bits(got) == case["deff_replicas_1"]


def test_one_step_one_replica_is_three_samples_over_six_dt(vectors):
    # replicas = 1 is exact; the mean of four replicas is a sum of the listed
    # per-replica values in some grouping, and sits within rounding of it.
    for case in vectors["free"]:
        d0, dt, steps = f64(case["d0"]), f64(case["dt"]), case["steps"]
        msd = [f64(h) for h in case["replica_msd"]]
        got = tovrik.free_diffusion_deff(d0, dt, steps, 4, case["seed"])
        expected = (math.fsum(msd) / 4) / ((steps * dt) * 6.0)
        assert got == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("args,expected", [
    ((1.0, 0.01, 100, 0), "nan"),
    ((1.0, 0.01, 0, 10), "nan"),
    ((-1.0, 0.01, 0, 10), "nan"),    # no step taken: nothing is checked
    ((-1.0, 0.01, 10, 0), "nan"),
    ((1.0, 0.0, 10, 10), "nan"),     # 0 / 0
    ((0.0, 0.01, 10, 10), 0.0),
])
def test_degenerate_inputs(args, expected):
    got = tovrik.free_diffusion_deff(*args)
    if expected == "nan":
        assert math.isnan(got)
    else:
        assert got == expected


def test_negative_product_fails_and_both_negative_is_accepted():
    for d0, dt in [(-1.0, 0.01), (1.0, -0.01), (math.nan, 0.01), (1e308, 1e308)]:
        with pytest.raises(BaseException) as excinfo:
            tovrik.free_diffusion_deff(d0, dt, 10, 3)
        assert internal_failure_of(excinfo).startswith("sigma is finite and non-negative: ")
    assert tovrik.free_diffusion_deff(-1.0, -0.01, 10, 3) < 0.0


def test_large_ensemble_recovers_d0():
    # relative standard deviation sqrt(2 / (3 R)) = 0.8 % at R = 10 000
    got = tovrik.free_diffusion_deff(1.0, 0.01, 1000, 10000, 42)
    assert got == pytest.approx(1.0, rel=0.03)
    assert tovrik.free_diffusion_deff(2.5, 0.001, 200, 10000, 7) == pytest.approx(2.5, rel=0.03)


def test_seed_matters_and_reproduces():
    a = tovrik.free_diffusion_deff(1.0, 0.01, 50, 500, 1)
    assert a == tovrik.free_diffusion_deff(1.0, 0.01, 50, 500, 1)
    assert a != tovrik.free_diffusion_deff(1.0, 0.01, 50, 500, 2)


def test_total_is_identical_on_one_thread():
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs at least two CPUs and sched_setaffinity")
    call = "tovrik.free_diffusion_deff(1.0, 0.01, 20, 5003, 11)"
    here = getattr(tovrik, "free_diffusion_deff")(1.0, 0.01, 20, 5003, 11)
    script = ("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
              "import tovrik; print(repr(" + call + "))")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) == here
    assert bits(float(run.stdout)) == bits(here)


LARGEST_COUNT_CHILD = """
import tovrik
try:
    print(repr(CALL))
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize("call,expected", [
    ("tovrik.free_diffusion_deff(1.0, 1.0, 2**64 - 1, 0)", "nan"),
    ("tovrik.free_diffusion_deff(-1.0, 1.0, 2**64 - 1, 1)",
     "InternalFailure: sigma is finite and non-negative: "),
    ("tovrik.crowded_diffusion_deff(1.0, 1.0, 2**64 - 1, 0, 10.0, [], 1.0, 1.0)", "nan"),
    ("tovrik.crowded_diffusion_deff(-1.0, 1.0, 2**64 - 1, 1, 10.0, [], 1.0, 1.0)",
     "InternalFailure: sigma is finite and non-negative: "),
])
def test_the_largest_step_count_gives_the_defined_result(call, expected):
    # One step more than the largest count does not fit in 64 bits; the work
    # of a call must be sized without forming it.  In a child process, so that
    # a crash fails this test only.
    run = subprocess.run([sys.executable, "-c", LARGEST_COUNT_CHILD.replace("CALL", call)],
                         capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(expected), run.stdout
