"""How strong a tauRAMD push may be: the speed-up of egress against the
fidelity of the ranking, on pockets whose exact residence times are known.

Each pocket (a smooth barrier and a bottleneck radius) has its exact mean
first-passage time from tovrik_lab.mfpt_exact.  For each push strength
`accel` (a force, in kT per length unit) the script runs tovrik_lab.egress_times
on every pocket and reports

  * the speed-up: the exact residence time over the mean egress time, as the
    geometric mean over the pockets, and for the slowest pocket;
  * the rank correlation (Kendall's tau) of the mean egress times with the
    exact residence times, as the mean and the smallest over the seeds;
  * the push measured in units of the barrier it fights: the work
    accel * r_b across the pocket over its barrier, the median and the range
    over the pockets.

The time step of every walk is the one tovrik_lab.advised_dt gives for its
pocket, and the direction is redrawn every `reorient_time` time units, for
each of the reorientation times given (d0 is 1, so a time of 0.2 is how long
the ligand takes to diffuse about one length unit).

    PYTHONPATH=build/dev/python python bench/bench_tauramd.py [--replicas 200]
        [--seeds 5] [--reorient 0.02 0.2]
"""
import argparse
import math
import time
import warnings

import numpy as np
from scipy.stats import kendalltau

import tovrik_lab as tl

POCKETS = [  # barrier (kT), bottleneck radius: high and narrow, low and wide, mixed
    (2.0, 0.8), (5.0, 0.6), (2.0, 1.4), (4.0, 1.2), (7.0, 0.7), (3.0, 2.4),
]
ACCELS = [0.0, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0]
D0 = 1.0


def egress(barrier, r_b, accel, reorient, replicas, seed):
    dt = tl.advised_dt(barrier, r_b, D0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = tl.egress_times(barrier, r_b, D0, dt, accel, None, 10**10, replicas, seed,
                            reorient_time=reorient)
    assert r.censored == 0
    return r.mean


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=200)
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--reorient", type=float, nargs="+", default=[0.02, 0.2])
    a = ap.parse_args()
    start = time.perf_counter()
    exact = np.array([tl.mfpt_exact(b, r, D0) for b, r in POCKETS])
    print(f"{len(POCKETS)} pockets (barrier kT / r_b / exact residence time): " +
          ", ".join(f"{b:g}/{r:g}/{t:.3g}" for (b, r), t in zip(POCKETS, exact)))
    print(f"{a.replicas} replicas per pocket, {a.seeds} seeds, d0 = {D0}, dt = advised_dt of "
          "each pocket\n")
    print(f"{'reorient_time':>13} {'accel':>6} {'accel r_b / barrier':>24} "
          f"{'speed-up (geo. mean)':>21} {'speed-up (slowest)':>19} {'Kendall tau (mean)':>19} "
          f"{'(worst)':>8}")
    slowest = int(np.argmax(exact))
    for tau in a.reorient:
        for accel in ACCELS if tau == a.reorient[0] else ACCELS[1:]:
            taus, speed, speed_slow = [], [], []
            for seed in range(a.seeds):
                means = np.array([egress(b, r, accel, tau, a.replicas, 100 + seed)
                                  for b, r in POCKETS])
                taus.append(kendalltau(means, exact).statistic)
                speed.append(math.exp(np.mean(np.log(exact / means))))
                speed_slow.append(exact[slowest] / means[slowest])
            push = np.array([accel * r / b for b, r in POCKETS])
            work = f"{np.median(push):.1f} ({push.min():.1f}-{push.max():.1f})"
            label = "(none)" if accel == 0.0 else f"{tau:g}"
            print(f"{label:>13} {accel:6.1f} {work:>24} {np.mean(speed):21.2f} "
                  f"{np.mean(speed_slow):19.2f} {np.mean(taus):19.3f} {min(taus):8.3f}", flush=True)
    print(f"\n({time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
