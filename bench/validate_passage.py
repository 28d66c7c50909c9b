"""Passage-time statistics against exact answers, side by side.

1. Coverage: for one pocket whose exact mean first-passage time is known
   (tovrik_lab.mfpt_exact), many independent ensembles (one seed each) at a
   time step whose bias is below 0.5 % (tovrik_lab.advised_dt with bias=0.004),
   cut off at max_steps so that about 0 %, 30 % and 60 % of the walks are
   censored.  For each level: how often the nominal 95 % interval of
   result.mfpt covers the exact value, beside the arithmetic mean's bootstrap
   interval result.ci(); the mean relative bias of both estimates; and the
   spread of mfpt over the seeds beside its mean standard error.
2. The Kaplan-Meier curve and its interval against lifelines (when installed).
3. mfpt_exact against closed forms and an independent adaptive quadrature, and
   its time per call.

    PYTHONPATH=build/dev/python python bench/validate_passage.py [--seeds 200]
        [--replicas 300] [--barrier 4]
"""
import argparse
import math
import time
import warnings

import numpy as np

import tovrik_lab as tl

D0, R_B = 1.0, 1.0


def cap_for(barrier, survival):
    """The time at which the pocket's survival falls to `survival`, from one
    large uncensored run (only to place the cap)."""
    dt = tl.advised_dt(barrier, R_B, D0, bias=0.02)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = tl.residence_times(barrier, R_B, D0, dt, 10**9, 20000, 99)
    return float(np.quantile(r.values, 1.0 - survival))


def coverage(barrier, seeds, replicas):
    exact = tl.mfpt_exact(barrier, R_B, D0)
    dt = tl.advised_dt(barrier, R_B, D0, bias=0.004)
    print(f"1. Coverage: barrier {barrier:g} kT, r_b {R_B:g}, d0 {D0:g}: exact mean first-passage "
          f"time {exact:.6g}; dt {dt:.3g} (bias below 0.4 %); {seeds} seeds x {replicas} "
          "replicas per level; nominal 95 % intervals")
    print(f"   {'censored':>8} {'mfpt covers':>11} {'mean covers':>11} {'mfpt bias':>16} "
          f"{'mean bias':>10} {'sd(mfpt)':>9} {'mean se':>8} {'tail warnings':>13} {'time':>6}")
    for target in (0.0, 0.3, 0.6):
        max_steps = 10**10 if target == 0.0 else round(cap_for(barrier, target) / dt)
        start = time.perf_counter()
        fits, ses, means, cut = [], [], [], 0
        hit_fit = hit_mean = warned = 0
        for seed in range(seeds):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                r = tl.residence_times(barrier, R_B, D0, dt, max_steps, replicas, 10_000 + seed)
                lo, hi = r.mfpt_ci()
                fits.append(r.mfpt)
            warned += any("not yet exponential" in str(w.message) for w in caught)
            blo, bhi = r.ci(0.95, n_boot=2000)
            hit_fit += lo <= exact <= hi
            hit_mean += blo <= exact <= bhi
            ses.append(r.passage_fit.stderr)
            means.append(r.mean)
            cut += r.censored
        fits_a = np.array(fits)
        bias = fits_a.mean() / exact - 1.0
        bias_se = fits_a.std(ddof=1) / math.sqrt(seeds) / exact
        print(f"   {cut / (seeds * replicas):8.1%} {hit_fit / seeds:11.1%} {hit_mean / seeds:11.1%} "
              f"{bias:+8.2%} ± {bias_se:.2%} {np.mean(means) / exact - 1.0:+10.1%} "
              f"{fits_a.std(ddof=1):9.4f} {np.mean(ses):8.4f} {warned:13d} "
              f"{time.perf_counter() - start:5.0f}s")


def kaplan_meier():
    print("\n2. Kaplan-Meier curve and interval against lifelines (largest absolute difference)")
    try:
        from lifelines import KaplanMeierFitter
    except ImportError:
        print("   lifelines is not installed (pip install lifelines)")
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        runs = {"60 % censored, tied times": tl.residence_times(3.0, 1.0, 1.0, 0.005, 46, 1000, 4),
                "none censored": tl.residence_times(3.0, 1.0, 1.0, 1e-4, 10**7, 1000, 4)}
    for name, r in runs.items():
        for confidence in (0.9, 0.95):
            km = r.survival(confidence)
            ref = KaplanMeierFitter(alpha=1 - confidence).fit(r.values, r.escaped)
            ci = ref.confidence_interval_.to_numpy()
            diff = max(np.abs(km.survival - ref.survival_function_.iloc[:, 0].to_numpy()).max(),
                       np.abs(km.lower - ci[:, 0]).max(), np.abs(km.upper - ci[:, 1]).max())
            same = np.array_equal(km.time, ref.timeline)
            print(f"   {name:28s} {confidence:.0%}: same times {same}, difference {diff:.1e}")


def exact_reference():
    from scipy import integrate

    print("\n3. mfpt_exact: against a closed form or scipy's adaptive quadrature, and its time")

    def nested(w, r_b):
        def outer(r):
            inner = integrate.quad(lambda x: x * x * math.exp(-w(x)), 0.0, r, epsabs=0.0,
                                   epsrel=1e-13, limit=200)[0]
            return math.exp(w(r)) * inner / (r * r)
        return integrate.quad(outer, 0.0, r_b, epsabs=0.0, epsrel=1e-13, limit=200)[0] / D0

    r = np.linspace(0.0, 1.0, 2001)
    wavy = tl.RadialProfile(r, 5.0 * np.sin(3.0 * r) ** 2)
    cases = [("flat pocket", lambda: tl.mfpt_exact(0.0, 1.0, D0), 1.0 / (6.0 * D0)),
             ("smoothstep 3 kT", lambda: tl.mfpt_exact(3.0, 1.0, D0),
              nested(lambda x: 3.0 * (3 * x * x - 2 * x ** 3), 1.0)),
             ("smoothstep 15 kT", lambda: tl.mfpt_exact(15.0, 1.0, D0),
              nested(lambda x: 15.0 * (3 * x * x - 2 * x ** 3), 1.0)),
             ("profile, 65 points", lambda: tl.mfpt_exact(None, 1.0, D0,
                                                         profile=tl.RadialProfile.smoothstep(3.0, 1.0)),
              nested(lambda x: 3.0 * (3 * x * x - 2 * x ** 3), 1.0)),
             ("profile, 2001 points", lambda: tl.mfpt_exact(None, 1.0, D0, profile=wavy), None)]
    for name, call, reference in cases:
        value = call()
        # Processor time of this process: on a shared machine the wall clock
        # also counts the time other processes hold the cores.
        t0, c0 = time.perf_counter(), time.process_time()
        n = 0
        while time.process_time() - c0 < 0.5:
            call()
            n += 1
        cpu = (time.process_time() - c0) / n
        wall = (time.perf_counter() - t0) / n
        rel = "" if reference is None else f"relative error {abs(value / reference - 1.0):.1e}"
        print(f"   {name:22s} {value:.12g}  {cpu * 1e3:6.2f} ms per call (processor; "
              f"{wall * 1e3:.2f} ms wall)  {rel}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=200)
    ap.add_argument("--replicas", type=int, default=300)
    ap.add_argument("--barrier", type=float, default=4.0)
    a = ap.parse_args()
    coverage(a.barrier, a.seeds, a.replicas)
    kaplan_meier()
    exact_reference()


if __name__ == "__main__":
    main()
