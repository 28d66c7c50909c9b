"""The time-step rule of the escape walks, measured: how far the walks' mean
first-passage time lies above the exact one, against the rule's prediction.

The walk looks at the bottleneck once per step, so it escapes late.  The rule
of tovrik_lab.advised_dt predicts the relative bias

    b(dt) = c sqrt(2 d0 dt) (dT/dr_b) / T,    c = 0.5826,

(the continuous walk to a bottleneck moved out by c sqrt(2 d0 dt)), with T and
dT/dr_b from the quadrature of tovrik_lab.mfpt_exact.  For each pocket this
script runs the plain walks at time steps whose predicted bias is a few per
cent (the walks are alike in units of r_b and r_b^2 / d0, so r_b is 1), measures the bias against mfpt_exact, and fits c by least squares
through the origin (weighted by the standard errors); the rule holds when
every fitted c agrees with 0.5826.

Pushed (tauRAMD) walks have no exact reference: their mean at three time
steps is fitted by T0 + a sqrt(dt), and the bias a sqrt(dt) / T0 at the step
advised for the plain walk in the same pocket is reported; the guard of
egress_times relies on it being at most about 1 %.

    PYTHONPATH=build/dev/python python bench/calibrate_dt.py [--replicas 100000]
"""
import argparse
import math
import time
import warnings

import numpy as np

import tovrik_lab as tl
from tovrik_lab.pocket import OVERSHOOT, dt_bias, pocket

PLAIN = [(-2.0, 1.0), (0.0, 1.0), (3.0, 1.0), (6.0, 1.0)]  # barrier (kT), r_b
PUSHED = [(3.0, 1.0, 2.0), (3.0, 1.0, 6.0), (6.0, 1.0, 4.0)]  # ... and accel (kT / length)
STEPS = [25.0, 9.0, 4.0]  # dt / advised_dt: predicted biases of 5, 3 and 2 %
D0, SEED = 1.0, 2024


def walks(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = call(*args, **kwargs)
    assert r.censored == 0
    return r.mean, r.stderr


def plain(replicas):
    print("plain walks: measured bias of the mean first-passage time against mfpt_exact")
    print(f"{'barrier':>7} {'r_b':>4} {'dt':>9} {'predicted':>9} {'measured':>17} {'c':>14}")
    xs, ys, ws = [], [], []
    for barrier, r_b in PLAIN:
        exact = tl.mfpt_exact(barrier, r_b, D0)
        advised = tl.advised_dt(barrier, r_b, D0)
        px, py, pw = [], [], []
        for factor in STEPS:
            dt = factor * advised
            mean, se = walks(tl.residence_times, barrier, r_b, D0, dt, 10**9, replicas, SEED)
            predicted = dt_bias(pocket("", barrier, r_b, None), D0, dt)
            measured, err = mean / exact - 1.0, se / exact
            x = predicted / OVERSHOOT  # the bias per unit of c
            px.append(x), py.append(measured), pw.append(1.0 / err**2)
            print(f"{barrier:7.1f} {r_b:4.1f} {dt:9.3g} {predicted:9.2%} {measured:9.2%} ± "
                  f"{err:5.2%} {measured / x:7.3f} ± {err / x:.3f}")
        c, c_se = through_origin(px, py, pw)
        print(f"{'':>7} {'':>4} {'fit':>9} {'':>9} {'':>17} {c:7.3f} ± {c_se:.3f}")
        xs += px
        ys += py
        ws += pw
    c, c_se = through_origin(xs, ys, ws)
    print(f"all plain walks: c = {c:.3f} ± {c_se:.3f} (the rule takes {OVERSHOOT}); at the "
          f"advised step the bias is {c / OVERSHOOT:.0%} of 1 %")


def through_origin(x, y, w):
    x, y, w = map(np.asarray, (x, y, w))
    c = float(np.sum(w * x * y) / np.sum(w * x * x))
    return c, float(1.0 / math.sqrt(np.sum(w * x * x)))


def pushed(replicas):
    print("\npushed walks (tauRAMD, direction redrawn every 0.002 time units): mean = T0 + a "
          "sqrt(dt) over three steps, bias at the plain walk's advised step")
    print(f"{'barrier':>7} {'r_b':>4} {'accel':>5} {'T0':>16} {'bias at advised dt':>22}")
    for barrier, r_b, accel in PUSHED:
        advised = tl.advised_dt(barrier, r_b, D0)
        dts = np.array([f * advised for f in STEPS])
        means, errs = [], []
        for dt in dts:
            mean, se = walks(tl.egress_times, barrier, r_b, D0, dt, accel, None, 10**9, replicas,
                             SEED, reorient_time=0.002)
            means.append(mean)
            errs.append(se)
        m, e = np.array(means), np.array(errs)
        a = np.vstack([np.ones(3), np.sqrt(dts)]).T / e[:, None]
        coef, *_ = np.linalg.lstsq(a, m / e, rcond=None)
        cov = np.linalg.inv(a.T @ a)
        t0, slope = coef
        bias = slope * math.sqrt(advised) / t0
        bias_se = math.sqrt(cov[1, 1]) * math.sqrt(advised) / t0
        print(f"{barrier:7.1f} {r_b:4.1f} {accel:5.1f} {t0:9.4f} ± {math.sqrt(cov[0, 0]):.4f} "
              f"{bias:13.2%} ± {bias_se:.2%}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replicas", type=int, default=100_000)
    a = ap.parse_args()
    start = time.perf_counter()
    print(f"{a.replicas} replicas per point, d0 = {D0}, seed {SEED}; dt = "
          f"{', '.join(f'{f:g}' for f in STEPS)} x advised_dt (1 % rule)\n")
    plain(a.replicas)
    pushed(a.replicas)
    print(f"\n({time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
