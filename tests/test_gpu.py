"""The GPU entry points: gpu_available() and crowded_diffusion_deff_gpu().

Most of these run without a GPU.  Argument checks come before any device work,
so they run in this process.  The driver library is loaded once per process,
so the runs that swap it (the toolkit's stub driver: "loads, no device"; the
test-only fake driver that runs the kernels on the host) happen in child
processes with LD_LIBRARY_PATH, and PATH pointing at stand-in nvidia-smi
programs.  The test-only libraries come from the CMake test build, found
through TOVRIK_TEST_BUILD_DIR.
"""
import ctypes
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tovrik
from conftest import sigint_child

BUILD = os.environ.get("TOVRIK_TEST_BUILD_DIR")
GPU_TEST_DIR = pathlib.Path(BUILD) / "gpu-test" if BUILD else None

LATTICE = tovrik.cubic_lattice(4.0, 2)
ARGS = dict(d0=1.0, dt=0.01, steps=10, replicas=100, box_l=4.0, crowders=LATTICE, sigma=1.0, eps=1.0)


def test_docstrings_and_signatures():
    assert tovrik.gpu_available.__text_signature__ == "()"
    assert tovrik.gpu_available.__doc__ == (
        "Whether GPU acceleration is usable from this wheel: it was built with the\n"
        "`gpu` feature AND a CUDA device initialises now. Always present, so callers\n"
        "can branch on it without catching an exception.")
    f = tovrik.crowded_diffusion_deff_gpu
    assert f.__text_signature__ == (
        '(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed=0, precision="f32", '
        "vram_fraction=0.5)")
    assert f.__doc__ == (
        "GPU-accelerated crowded effective diffusion: the same observable as\n"
        "[`crowded_diffusion_deff`], run on the device. `precision` is `\"f32\"`\n"
        "(throughput, default) or `\"f64\"` (the correctness reference). The batch is\n"
        "sized to `vram_fraction` of free device memory. Raises `RuntimeError` if the\n"
        "wheel lacks GPU support or no CUDA device is present.")
    with pytest.raises(TypeError):
        tovrik.gpu_available(1)


@pytest.mark.parametrize("precision, shown", [
    ("F32", '"F32"'), ("f16", '"f16"'), ("", '""'), ("f64 ", '"f64 "'), ('a"b\\', r'"a\"b\\"'),
])
def test_precision_is_checked_before_anything_else(precision, shown):
    # Also ahead of the 32-bit limits and of any device (none here, or the
    # message would be different).
    with pytest.raises(RuntimeError) as e:
        tovrik.crowded_diffusion_deff_gpu(**dict(ARGS, steps=2**31), precision=precision)
    assert str(e.value) == 'precision must be "f32" or "f64", got ' + shown


@pytest.mark.parametrize("change, message", [
    (dict(steps=2**31), "gpu run: gpu backend: steps = 2147483648 is more than the kernels' "
                        "32-bit step count carries (at most 2147483647)"),
    (dict(replicas=2**32 + 1), "gpu run: gpu backend: 4294967297 walkers are more than the "
                               "4294967296 distinct random streams of the kernels (walker "
                               "indices are 32 bits wide)"),
])
def test_inputs_the_kernels_cannot_carry_fail_before_device_work(change, message):
    for precision in ("f32", "f64"):
        with pytest.raises(RuntimeError) as e:
            tovrik.crowded_diffusion_deff_gpu(**dict(ARGS, **change), precision=precision)
        assert str(e.value) == message


def test_arguments_are_converted_by_their_kinds():
    with pytest.raises(TypeError, match=r"^argument 'crowders': 'list' object is not an instance of 'tuple'$"):
        tovrik.crowded_diffusion_deff_gpu(**dict(ARGS, crowders=[[0.0, 0.0, 0.0]]))
    with pytest.raises(TypeError, match=r"^argument 'precision': 'int' object is not an instance of 'str'$"):
        tovrik.crowded_diffusion_deff_gpu(**ARGS, precision=32)
    with pytest.raises(TypeError, match=r"^argument 'vram_fraction': "):
        tovrik.crowded_diffusion_deff_gpu(**ARGS, vram_fraction="half")
    with pytest.raises(TypeError, match=r"takes from 8 to 11 positional arguments but 12 were given"):
        tovrik.crowded_diffusion_deff_gpu(*ARGS.values(), 0, "f32", 0.5, 1)


def driver_loads():
    try:
        ctypes.CDLL("libcuda.so.1")
        return True
    except OSError:
        return False


@pytest.mark.skipif(driver_loads(), reason="a CUDA driver library is installed here")
def test_without_a_driver_library_gpu_is_unavailable_and_the_run_names_it():
    # Both answers, twice: nothing is remembered and nothing kills the script.
    for _ in range(2):
        assert tovrik.gpu_available() is False
        with pytest.raises(RuntimeError) as e:
            tovrik.crowded_diffusion_deff_gpu(**ARGS)
        assert str(e.value).startswith(
            "gpu run: gpu backend: could not load the CUDA driver library (tried libcuda.so.1)")


# ---- child processes -------------------------------------------------------------

def child_env(libdir, path, extra_env=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["LD_LIBRARY_PATH"] = str(libdir)
    env["PATH"] = str(path)
    env.pop("TOVRIK_FAKE_CUDA_FAIL", None)
    env.pop("TOVRIK_FAKE_CUDA_NS_PER_STEP", None)
    env.update(extra_env or {})
    return env


PRELUDE = "import json, math, os, sys, time, warnings, ctypes\nimport tovrik\n"


def run_child(code, libdir, path, extra_env=None, timeout=300, cwd=None):
    """Runs `code` in a fresh interpreter with `libdir` first on the library
    path and `path` as PATH; returns the JSON object it prints last."""
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          env=child_env(libdir, path, extra_env), cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def gpu_test_libraries(name):
    if GPU_TEST_DIR is None:
        pytest.skip("TOVRIK_TEST_BUILD_DIR is not set: the test-only driver libraries are "
                    "built by the CMake test build")
    d = GPU_TEST_DIR / name
    if not (d / "libcuda.so.1").exists():
        pytest.skip(f"{d}/libcuda.so.1 was not built (the {name} driver needs the CUDA toolkit "
                    "or the test build)")
    return d


@pytest.fixture(scope="module")
def smi(tmp_path_factory):
    """Directories holding a stand-in nvidia-smi each, by name, and one without."""
    root = tmp_path_factory.mktemp("smi")
    outputs = {"512": "512\\n", "two": "256\\n512\\n", "na": "N/A\\n", "minus5": "-5"}
    dirs = {}

    def install(name, body):
        d = root / name
        d.mkdir()
        prog = d / "nvidia-smi"
        prog.write_text("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n")
        prog.chmod(0o755)
        dirs[name] = d

    for name, out in outputs.items():
        install(name,
                'if [ "$*" = "--query-gpu=memory.free --format=csv,noheader,nounits" ]; then\n'
                f"  printf '%b' '{out}'\n"
                "else echo 'unexpected arguments'; fi")
    # Ones that fail, hang or answer slowly.
    install("nvml", "echo 'NVML library version: 570.86'; exit 18")
    install("hang", "exec sleep 60")
    install("slow", "sleep 15; echo 512")
    (root / "none").mkdir()
    dirs["none"] = root / "none"
    # A directory holding a stand-in of its own, which an empty or relative
    # PATH entry would name when it is the working directory.
    rogue = root / "rogue"
    rogue.mkdir()
    (rogue / "nvidia-smi").write_text("#!/bin/sh\necho 999\n")
    (rogue / "nvidia-smi").chmod(0o755)
    dirs["rogue"] = rogue
    return dirs


def test_stub_driver_loads_but_finds_no_device(smi):
    stub = gpu_test_libraries("stub")
    out = run_child("""
        answers = [tovrik.gpu_available(), tovrik.gpu_available()]
        try:
            tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 10, 10, 4.0, [], 1.0, 1.0)
            message = None
        except RuntimeError as e:
            message = str(e)
        print(json.dumps(dict(answers=answers, message=message)))
    """, stub, smi["512"])
    assert out["answers"] == [False, False]
    assert out["message"].startswith("gpu run: gpu backend: cuda driver: CUDA_ERROR_")


FAKE_SESSION = r"""
class Launch(ctypes.Structure):
    _fields_ = [("kernel", ctypes.c_char * 16), ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3), ("shared_bytes", ctypes.c_uint),
                ("stream", ctypes.c_void_p), ("out", ctypes.c_ulonglong),
                ("crowders", ctypes.c_ulonglong), ("n_crowders", ctypes.c_int),
                ("n_walkers", ctypes.c_int), ("steps", ctypes.c_int),
                ("d0", ctypes.c_double), ("dt", ctypes.c_double), ("box_l", ctypes.c_double),
                ("sigma", ctypes.c_double), ("eps", ctypes.c_double),
                ("seed", ctypes.c_ulonglong), ("walker_offset", ctypes.c_uint),
                ("out_buffer_bytes", ctypes.c_ulonglong),
                ("crowders_buffer_bytes", ctypes.c_ulonglong), ("busy_seconds", ctypes.c_double)]

fake = ctypes.CDLL("libcuda.so.1")  # the one tovrik loads
fake.tovrik_fake_cuda_count.restype = ctypes.c_long
fake.tovrik_fake_cuda_launches.restype = ctypes.c_size_t
SMI = json.loads(os.environ["SMI_DIRS"])
R = {}

def launches():
    out = []
    for i in range(fake.tovrik_fake_cuda_launches()):
        l = Launch()
        fake.tovrik_fake_cuda_launch(ctypes.c_size_t(i), ctypes.byref(l))
        out.append(dict(kernel=l.kernel.decode(), n_walkers=l.n_walkers, offset=l.walker_offset,
                        d0=l.d0, seed=l.seed))
    return out

def attempt(*args, **kwargs):
    try:
        return dict(value=repr(tovrik.crowded_diffusion_deff_gpu(*args, **kwargs)))
    except RuntimeError as e:
        return dict(error=str(e))

os.environ["PATH"] = SMI["512"]
lattice = tovrik.cubic_lattice(4.0, 2)

# No device yet, then one: a failed creation is not remembered.
os.environ["TOVRIK_FAKE_CUDA_FAIL"] = "cuInit=100"
R["no_device"] = [tovrik.gpu_available(), attempt(1.0, 0.01, 10, 10, 4.0, [], 1.0, 1.0)]
# Without a device construction ends at the context: the compiler is never
# needed, so its absence could not change the answer.
R["nvrtc_loaded_without_device"] = "libnvrtc" in open("/proc/self/maps").read()
del os.environ["TOVRIK_FAKE_CUDA_FAIL"]
R["available"] = [tovrik.gpu_available(), tovrik.gpu_available()]
R["module_loads"] = fake.tovrik_fake_cuda_count(b"cuModuleLoadData")

# Free walkers estimate d0 in both precisions; the same call gives the same
# value; f64 runs bd_walk and f32 bd_walk_f32 with the inputs rounded.
fake.tovrik_fake_cuda_reset()
R["free64"] = tovrik.crowded_diffusion_deff_gpu(0.8, 0.01, 10, 4000, 4.0, [], 1.0, 1.0, 3, "f64")
R["kernels64"] = sorted({l["kernel"] for l in launches()})
fake.tovrik_fake_cuda_reset()
R["free32"] = tovrik.crowded_diffusion_deff_gpu(0.8, 0.01, 10, 4000, 4.0, [], 1.0, 1.0, 3)
R["kernels32"] = sorted({l["kernel"] for l in launches()})
R["d0_32"] = launches()[0]["d0"]
R["free64_again"] = tovrik.crowded_diffusion_deff_gpu(0.8, 0.01, 10, 4000, 4.0, [], 1.0, 1.0, 3, "f64")

# Crowded walkers agree with the CPU estimator in distribution.
crowded = (1.0, 0.001, 200, 3000, 4.0, lattice, 1.5, 1.0, 11)
R["crowded_gpu"] = [tovrik.crowded_diffusion_deff_gpu(*crowded, precision=p) for p in ("f64", "f32")]
R["crowded_cpu"] = tovrik.crowded_diffusion_deff(*crowded)
R["free_cpu"] = tovrik.crowded_diffusion_deff(*crowded[:5], [], *crowded[6:])

# The batch size follows vram_fraction (512 MiB free, 64 bytes per walker);
# the value does not change with it, to the last bit.
small = 100 * 64 / (512 * 2**20)
odd = 37 * 64 / (512 * 2**20)
fake.tovrik_fake_cuda_reset()
R["batched"] = [tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 5, 1000, 4.0, lattice, 1.0, 1.0, 5,
                                                  "f64", f) for f in (small, 0.5, 7.0, odd)]
R["batch_launches"] = [(l["n_walkers"], l["offset"]) for l in launches()]

# Budgets below one walker.
R["budget"] = {repr(f): attempt(1.0, 0.01, 5, 10, 4.0, [], 1.0, 1.0, vram_fraction=f)
               for f in (0.0, -1.0, float("nan"), 1e-9, 63.9 / (512 * 2**20))}

# What nvidia-smi says: 100 bytes of 512 MiB are 50 of 256 MiB, and 100
# bytes of 5 MiB are enough for one walker.
R["smi"] = {}
for name, fraction in (("two", 100 / (512 * 2**20)), ("na", 0.5), ("minus5", 100 / (5 * 2**20)),
                       ("none", 0.5)):
    os.environ["PATH"] = SMI[name]
    R["smi"][name] = attempt(1.0, 0.01, 5, 10, 4.0, [], 1.0, 1.0, vram_fraction=fraction)
    R["smi"][name + "_available"] = tovrik.gpu_available()
os.environ["PATH"] = SMI["512"]

# Degenerate ensembles.
R["empty"] = [repr(tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 5, 0, 4.0, [], 1.0, 1.0)),
              repr(tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 0, 5, 4.0, [], 1.0, 1.0))]

# Walkers that blow up give a non-finite value and no warning, also when
# warnings are errors.
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    value = tovrik.crowded_diffusion_deff_gpu(5e307, 1.0, 1, 200, 4.0, [], 1.0, 1.0, 2, "f64")
R["warned"] = [(w.category.__name__, str(w.message)) for w in caught]
R["blown"] = repr(value)
with warnings.catch_warnings():
    warnings.simplefilter("error")
    R["as_error"] = repr(tovrik.crowded_diffusion_deff_gpu(5e307, 1.0, 1, 200, 4.0, [], 1.0, 1.0,
                                                           2, "f64"))

# A failing launch is a RuntimeError; the backend stays usable and every
# device buffer is released.
os.environ["TOVRIK_FAKE_CUDA_FAIL"] = "cuLaunchKernel=719"
R["launch_failure"] = attempt(1.0, 0.01, 5, 10, 4.0, lattice, 1.0, 1.0)
del os.environ["TOVRIK_FAKE_CUDA_FAIL"]
R["after_failure"] = attempt(1.0, 0.01, 5, 10, 4.0, lattice, 1.0, 1.0)
R["live_buffers"] = fake.tovrik_fake_cuda_count(b"live_buffers")
# Still the one module and context of the first creation.
R["live"] = [fake.tovrik_fake_cuda_count(w) for w in (b"live_modules", b"retained")]

# A watchdog timeout breaks the context: that call fails, and the next one
# runs on a new context with the kernels loaded again.
contexts = fake.tovrik_fake_cuda_count(b"contexts_made")
fake.tovrik_fake_cuda_fault(702)
R["watchdog"] = [attempt(1.0, 0.01, 5, 10, 4.0, lattice, 1.0, 1.0),
                 attempt(1.0, 0.01, 5, 10, 4.0, lattice, 1.0, 1.0)]
R["watchdog_available"] = tovrik.gpu_available()
R["watchdog_contexts"] = fake.tovrik_fake_cuda_count(b"contexts_made") - contexts
print(json.dumps(R))
"""


@pytest.fixture(scope="module")
def fake_session(smi):
    fake = gpu_test_libraries("fake")
    return run_child(FAKE_SESSION, fake, smi["512"],
                     {"SMI_DIRS": json.dumps({k: str(v) for k, v in smi.items()})})


def test_fake_device_missing_then_present(fake_session):
    available, run = fake_session["no_device"]
    assert available is False
    assert run == {"error": 'gpu run: gpu backend: cuda driver: CUDA_ERROR_NO_DEVICE: '
                            '"no CUDA-capable device is detected"'}
    assert fake_session["nvrtc_loaded_without_device"] is False
    assert fake_session["available"] == [True, True]


def test_fake_device_estimates_d0_in_both_precisions(fake_session):
    s = fake_session
    # 4000 walkers: the relative standard error of MSD/6t is about 1.3 %.
    assert s["free64"] == pytest.approx(0.8, rel=0.07)
    assert s["free32"] == pytest.approx(0.8, rel=0.07)
    assert s["free64_again"] == s["free64"]
    assert s["free32"] != s["free64"]
    assert s["kernels64"] == ["bd_walk"]
    assert s["kernels32"] == ["bd_walk_f32"]
    assert s["d0_32"] == float(ctypes.c_float(0.8).value)


def test_fake_device_agrees_with_the_cpu_estimator(fake_session):
    s = fake_session
    cpu, free = s["crowded_cpu"], s["free_cpu"]
    # The crowders slow the tracer well beyond the statistical error ...
    assert cpu < 0.9 * free
    # ... and the device walkers feel the same slowing.
    for gpu in s["crowded_gpu"]:
        assert gpu == pytest.approx(cpu, rel=0.06)


def test_fake_device_batches_follow_vram_fraction(fake_session):
    small, half, above_one, odd = fake_session["batched"]
    # Every budget gives the same bits: the walker values are added in walker
    # order along one tree, however the batches cut them.
    assert small == half == above_one == odd
    # 100 walkers per batch at the small fraction, then one batch each, then
    # 37 per batch.
    launches = fake_session["batch_launches"]
    assert launches[:10] == [[100, 100 * i] for i in range(10)]
    assert launches[10:12] == [[1000, 0], [1000, 0]]
    assert launches[12:] == [[min(37, 1000 - 37 * i), 37 * i] for i in range(28)]


@pytest.mark.parametrize("fraction, cap", [
    (0.0, 0), (-1.0, 0), (float("nan"), 0), (1e-9, 0), (63.9 / (512 * 2**20), 63),
])
def test_fake_device_budget_below_one_walker(fake_session, fraction, cap):
    assert fake_session["budget"][repr(fraction)] == {"error": (
        f"gpu run: device VRAM: requested 64 bytes exceeds the {cap}-byte memory budget "
        "(raise TOVRIK_MAX_BYTES or reduce the workload)")}


def test_fake_device_reads_nvidia_smi(fake_session):
    smi = fake_session["smi"]
    # Of two GPUs the first counts: 256 MiB, so the budget is 50 bytes.
    assert smi["two"]["error"].startswith("gpu run: device VRAM: requested 64 bytes exceeds the 50-byte")
    assert smi["na"] == {"error": 'gpu run: gpu backend: could not parse free VRAM from: "N/A\\n"'}
    # "-5" reads as 5 MiB.
    assert "value" in smi["minus5"]
    assert smi["none"] == {"error": "gpu run: gpu backend: nvidia-smi failed to launch: "
                                    "No such file or directory (os error 2)"}
    # Availability does not depend on nvidia-smi.
    assert all(smi[k + "_available"] for k in ("two", "na", "minus5", "none"))


def test_fake_device_degenerate_ensembles_give_nan(fake_session):
    assert fake_session["empty"] == ["nan", "nan"]


def test_fake_device_walkers_that_blow_up_give_their_value_without_a_warning(fake_session):
    s = fake_session
    assert s["warned"] == []
    assert not math.isfinite(float(s["blown"]))
    assert s["as_error"] == s["blown"]


def test_fake_device_failures_release_everything(fake_session):
    s = fake_session
    assert s["launch_failure"] == {"error": 'gpu run: gpu backend: cuda driver: '
                                            'CUDA_ERROR_LAUNCH_FAILED: "unspecified launch failure"'}
    assert "value" in s["after_failure"]
    assert s["live_buffers"] == 0
    # One compilation and module load, by gpu_available(), for the whole process.
    assert s["module_loads"] == 1
    assert s["live"] == [1, 1]


def test_fake_device_watchdog_timeout_costs_one_call(fake_session):
    first, second = fake_session["watchdog"]
    assert first == {"error": 'gpu run: gpu backend: cuda driver: CUDA_ERROR_LAUNCH_TIMEOUT: '
                              '"the launch timed out and was terminated"'}
    assert "value" in second
    assert fake_session["watchdog_available"] is True
    assert fake_session["watchdog_contexts"] == 1


def test_fake_driver_older_than_every_nvrtc(smi):
    fake = gpu_test_libraries("fake")
    out = run_child("""
        fake = ctypes.CDLL("libcuda.so.1")
        fake.tovrik_fake_cuda_set_driver(11000, 70)  # CUDA 11.0
        answers = [tovrik.gpu_available()]
        try:
            tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 10, 10, 4.0, [], 1.0, 1.0)
            message = None
        except RuntimeError as e:
            message = str(e)
        # A newer driver later: the failure was not remembered.
        fake.tovrik_fake_cuda_restore_defaults()
        answers.append(tovrik.gpu_available())
        print(json.dumps(dict(answers=answers, message=message)))
    """, fake, smi["512"])
    if out["message"] is None:
        pytest.skip("an NVRTC of CUDA 11.0 or older is installed here")
    assert out["answers"] == [False, True]
    assert out["message"].startswith(
        "gpu run: gpu backend: no NVRTC found makes PTX that this driver (CUDA 11.0) and device "
        "(compute capability 7.5) take: ")
    assert "is newer than the driver" in out["message"]
    assert "Install an NVRTC no newer than CUDA 11.0" in out["message"]


# ---- a signal handler that asks for the GPU during a GPU run ----------------------

HANDLER_CHILD = r"""
import signal
assert tovrik.gpu_available()
seen = {}

def handler(signum, frame):
    seen["available"] = tovrik.gpu_available()
    try:
        tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 4, 10, 4.0, [], 1.0, 1.0)
        seen["second_run"] = "ran"
    except RuntimeError as e:
        seen["second_run"] = str(e)
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, handler)
print("ready", flush=True)
try:
    tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 4, 4096, 4.0, [], 1.0, 1.0, 1, "f64")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
del os.environ["TOVRIK_FAKE_CUDA_NS_PER_STEP"]
seen["after"] = tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 4, 100, 4.0, [], 1.0, 1.0)
print(json.dumps(seen), flush=True)
"""


def test_fake_device_signal_handler_asking_for_the_gpu_during_a_run(smi):
    # The handler runs while the run holds the backend's lock; it must not
    # wait for that lock.  A hang ends with the timeout below.
    fake = gpu_test_libraries("fake")
    ns = 3e9 / (4096 * 4)  # the run keeps the device busy for 3 s
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + HANDLER_CHILD],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env(fake, smi["512"],
                                           {"TOVRIK_FAKE_CUDA_NS_PER_STEP": str(ns)}))
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "interrupted"
    seen = json.loads(lines[1])
    assert seen["available"] is True
    assert seen["second_run"].startswith(
        "gpu run: gpu backend: the GPU backend is running a call on this thread already")
    assert seen["after"] > 0.0


# ---- nvidia-smi that fails, hangs or is slow ------------------------------------

PROBE_CALL = """
def children_left():
    try:
        os.waitpid(-1, os.WNOHANG)
        return True
    except ChildProcessError:
        return False

fds = len(os.listdir("/proc/self/fd"))
assert tovrik.gpu_available()
t0 = time.monotonic()
try:
    out = dict(value=tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 5, 10, 4.0, [], 1.0, 1.0))
except RuntimeError as e:
    out = dict(error=str(e))
out.update(seconds=time.monotonic() - t0, children=children_left(),
           fds=len(os.listdir("/proc/self/fd")) - fds)
print(json.dumps(out))
"""


@pytest.mark.parametrize("path, message, seconds", [
    # "NVML library version: 570.86" once gave a 570 MiB budget.
    ("nvml", 'gpu run: gpu backend: nvidia-smi exited with status 18: '
             '"NVML library version: 570.86\\n"', (0, 3)),
    ("hang", "gpu run: gpu backend: nvidia-smi did not answer within 5 s", (4.9, 7)),
    # Empty and relative entries are not searched, so the stand-in in the
    # working directory is never run.
    (":{none}:.:rogue", "gpu run: gpu backend: nvidia-smi failed to launch: "
                        "No such file or directory (os error 2)", (0, 3)),
])
def test_fake_device_nvidia_smi_that_fails_or_hangs(smi, path, message, seconds):
    fake = gpu_test_libraries("fake")
    path = smi[path] if path in smi else path.format(none=smi["none"])
    # The hanging case is cut off by the child's own time limit; a hang of
    # the call itself would end this test with a timeout.
    out = run_child(PROBE_CALL, fake, path, timeout=30, cwd=smi["rogue"].parent)
    assert out.get("error") == message, out
    assert seconds[0] <= out["seconds"] < seconds[1]
    assert out["children"] is False  # reaped, nothing left running
    assert out["fds"] == 0


SLOW_PROBE_CHILD = """
def children_left():
    try:
        os.waitpid(-1, os.WNOHANG)
        return True
    except ChildProcessError:
        return False

assert tovrik.gpu_available()
fds = len(os.listdir("/proc/self/fd"))
print("ready", flush=True)
try:
    tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 5, 10, 4.0, [], 1.0, 1.0)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(json.dumps(dict(children=children_left(), fds=len(os.listdir("/proc/self/fd")) - fds)),
      flush=True)
os.environ["PATH"] = os.environ["GOOD_SMI"]
print(json.dumps(dict(after=tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 5, 10, 4.0, [], 1.0, 1.0))),
      flush=True)
"""


def test_fake_device_ctrl_c_while_nvidia_smi_is_slow(smi):
    fake = gpu_test_libraries("fake")
    lines = sigint_child(PRELUDE + SLOW_PROBE_CHILD, 0.5,  # nvidia-smi is running
                         child_env(fake, smi["slow"], {"GOOD_SMI": str(smi["512"])}))
    assert json.loads(lines[0]) == dict(children=False, fds=0)
    assert json.loads(lines[1])["after"] > 0.0


# ---- Ctrl-C while the device is busy -----------------------------------------------

LONG_RUN_CHILD = r"""
fake = ctypes.CDLL("libcuda.so.1")
fake.tovrik_fake_cuda_count.restype = ctypes.c_long
assert tovrik.gpu_available()
print("ready", flush=True)
try:
    # A million walkers on a slow device: the first launch alone (one wave of
    # the device) keeps it busy for about 2 s, the whole run for more than 40 s.
    tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 4, 10**6, 4.0, [], 1.0, 1.0, 1, "f64")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
unsafe = fake.tovrik_fake_cuda_count(b"unsafe_frees")
del os.environ["TOVRIK_FAKE_CUDA_NS_PER_STEP"]
after = tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 4, 1000, 4.0, [], 1.0, 1.0, 1, "f64")
print(json.dumps(dict(after=after, unsafe=unsafe + fake.tovrik_fake_cuda_count(b"unsafe_frees"),
                      live=fake.tovrik_fake_cuda_count(b"live_buffers"))), flush=True)
"""


@pytest.mark.parametrize("pools", ["1", "0"])
def test_fake_device_ctrl_c_during_a_launch(smi, pools):
    fake = gpu_test_libraries("fake")
    ns = 3e9 / (65536 * 4)
    lines = sigint_child(PRELUDE + LONG_RUN_CHILD, 0.7,  # inside the first launch
                         child_env(fake, smi["512"], {"TOVRIK_FAKE_CUDA_NS_PER_STEP": str(ns),
                                                      "TOVRIK_FAKE_CUDA_POOLS": pools}))
    # No memory was freed under the running launch, the next call works
    # (after the launch left behind) and everything is released.
    out = json.loads(lines[0])
    assert out["unsafe"] == 0
    assert out["live"] == 0
    assert out["after"] > 0.0
