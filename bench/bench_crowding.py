"""Cost per step of crowded walks against free walks, in one run.

crowded_diffusion_deff among the 1 000 crowders of cubic_lattice(10.0, 10)
(sigma 0.5, eps 1, d0 1) and free_diffusion_deff with the same d0, dt, steps,
replicas and seed, timed alternately (best of a few repetitions each) on all
cores.  Prints ns per walker step for both and their ratio; the target is a
crowded step within 3x of a free one.  The time step is one at which the
ensemble is stable (no RuntimeWarning).

For context it also runs the native one-thread benchmark, which times the
plain loop over all 1 000 crowders (the reference the cells are checked
against), when that has been built:

    c++ -std=c++20 -O2 -ffp-contract=off -Icore/include bench/cpp/bench_crowding.cpp \\
        build/<dir>/core/libtovrik_core.a -ltbb -o build/<dir>/bench_crowding

    PYTHONPATH=build/<dir>/bindings python bench/bench_crowding.py [--replicas 2000]
        [--steps 2000] [--dt 1e-4] [--native build/<dir>/bench_crowding]
"""
import argparse
import os
import pathlib
import subprocess
import time
import warnings

import tovrik


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=2000)
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--dt", type=float, default=1e-4)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--native", default=None, help="path of the native bench_crowding")
    a = ap.parse_args()

    box, sigma, eps, d0, seed = 10.0, 0.5, 1.0, 1.0, 1
    crowders = tovrik.cubic_lattice(box, 10)
    phi = tovrik.volume_fraction(len(crowders), sigma, box)

    def crowded():
        return tovrik.crowded_diffusion_deff(d0, a.dt, a.steps, a.replicas, box, crowders,
                                             sigma, eps, seed)

    def free():
        return tovrik.free_diffusion_deff(d0, a.dt, a.steps, a.replicas, seed)

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the benchmark must not time an exploding ensemble
        d_crowded, d_free = crowded(), free()
    best_c = best_f = float("inf")
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        crowded()
        t1 = time.perf_counter()
        free()
        t2 = time.perf_counter()
        best_c, best_f = min(best_c, t1 - t0), min(best_f, t2 - t1)

    walker_steps = a.replicas * a.steps
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{a.replicas} walkers x {a.steps} steps, dt {a.dt}, {cores} cores, best of {a.repeats}")
    print(f"  crowded, {len(crowders)} crowders (sigma {sigma}, phi {phi:.3f}): "
          f"{best_c * 1e9 / walker_steps:7.1f} ns/step   D/d0 = {d_crowded / d0:.3f}")
    print(f"  free                                          : "
          f"{best_f * 1e9 / walker_steps:7.1f} ns/step   D/d0 = {d_free / d0:.3f}")
    print(f"  crowded / free per step: {best_c / best_f:.2f}x (target <= 3x)")

    root = pathlib.Path(__file__).resolve().parent.parent
    candidates = [pathlib.Path(a.native)] if a.native else [
        pathlib.Path(os.environ.get("TOVRIK_TEST_BUILD_DIR", root / "build" / "test")) / "bench"
        / "bench_crowding"] + sorted(root.glob("build/*/bench_crowding"))
    exe = next((p for p in candidates if p.exists()), None)
    if exe is None:
        print("  (native one-thread benchmark with the plain loop not built; see the docstring)")
    else:
        out = subprocess.run([str(exe), "200", str(a.steps), str(a.dt)], capture_output=True,
                             text=True)
        print("  " + out.stdout.strip())


if __name__ == "__main__":
    main()
