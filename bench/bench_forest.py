"""tovrik's forest against the other random forests, side by side in one run.

Contenders, each on both cores: tovrik_lab.ForestRegressor (numpy arrays, the
same trees as tovrik.Forest), the same with max_bins=255 ("tovrik max_bins",
its approximate binned search), scikit-learn's RandomForestRegressor
(n_jobs=-1), ranger through Rscript (num.threads = 2; timed inside R, so R's
start-up and the reading of the data are left out), LightGBM in random-forest
mode (boosting="rf") and XGBoost's XGBRFRegressor (tree_method="hist").  A
contender that is not installed is skipped with a message.  tovrik.Forest is
timed too, on Python lists (its fit and predict_many convert them).

Settings alike for all: 100 trees, depth at most 8, every one of the 10
features examined at each split, bootstrap samples (row subsamples of 0.632
for LightGBM and XGBoost, which do not draw with replacement), nodes of fewer
than 4 rows not split.  The histogram forests bin each feature into 255
values, as does "tovrik max_bins"; tovrik, scikit-learn and ranger split on
every distinct value.  Data:
Friedman's first problem in 10 features, 1 000, 20 000 and 200 000 rows.

The whole table is measured in several rounds, contenders one after another
within a round; each timing is the best of a few repetitions (one at
200 000 rows).  A ratio is tovrik_lab's time divided by the contender's in
the same round (below 1: tovrik is faster); the table shows its median over
the rounds and its spread [least, greatest], and the best time over the
rounds; below each size, the exact and the binned fit against the fastest
other contender.  Then the peak memory of one fit at each size (each
contender in a fresh process: its peak resident size during the fit above its
size before it), the share of ForestRegressor.predict spent reading and checking the
input at 1 000 000 x 20 (the checks timed on their own), and held-out
R2 of tovrik (exact and max_bins=255) and scikit-learn on the diabetes data and make_friedman1, means
over 20 seeds.

With --baseline DIR, another build of tovrik (the python directory of an older
build tree) is set against this one: both tovrik entry points of each build
fit and predict in a child process of their own, the two builds in turn within
each round, and the table gives their ratios this / baseline per round; the
predictions of the two builds are compared bit for bit.  --only keeps some
contenders (tovrik is always timed).

Usage: python bench/bench_forest.py [--quick] [--rounds N] [--baseline DIR] [--only NAME,...] [--sizes N,...]
       (after pip install .)
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

TREES, DEPTH, MIN_SPLIT = 100, 8, 4


def friedman(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(scale=1.0, size=n))
    return x, y


def best_times(reps, fn):
    """The least wall-clock time and the least CPU time (all the process's
    threads) of `reps` calls of fn, and its last value."""
    wall, cpu, out = float("inf"), float("inf"), None
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall = min(wall, time.perf_counter() - t0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu, out


def best_of(reps, fn):
    wall, _, out = best_times(reps, fn)
    return wall, out


# ---- contenders: each gives make(seed) -> model with fit(x, y) and predict(x) ----

def tovrik_model(seed):
    from tovrik_lab import ForestRegressor
    return ForestRegressor(n_estimators=TREES, max_depth=DEPTH, min_samples_split=MIN_SPLIT, max_features=None,
                           random_state=seed)


def tovrik_binned_model(seed):
    return tovrik_model(seed).set_params(max_bins=255)


def sklearn_model(seed):
    from sklearn.ensemble import RandomForestRegressor
    return RandomForestRegressor(n_estimators=TREES, max_depth=DEPTH, min_samples_split=MIN_SPLIT, max_features=1.0,
                                 bootstrap=True, n_jobs=-1, random_state=seed)


def lightgbm_model(seed):
    import lightgbm
    return lightgbm.LGBMRegressor(boosting_type="rf", n_estimators=TREES, max_depth=DEPTH, num_leaves=2 ** DEPTH,
                                  min_child_samples=1, min_split_gain=0.0, subsample=0.632, subsample_freq=1,
                                  colsample_bytree=1.0, reg_lambda=0.0, n_jobs=2, random_state=seed, verbose=-1)


def xgboost_model(seed):
    import xgboost
    return xgboost.XGBRFRegressor(n_estimators=TREES, max_depth=DEPTH, subsample=0.632, colsample_bynode=1.0,
                                  tree_method="hist", min_child_weight=0, reg_lambda=0.0, n_jobs=2,
                                  random_state=seed)


class TovrikLists:
    """tovrik.Forest on Python lists, fit and predict_many."""

    def __init__(self, seed):
        import tovrik
        self.tovrik, self.seed, self.forest = tovrik, seed, None

    def fit(self, x, y):
        self.forest = self.tovrik.Forest.fit(x, y, n_trees=TREES, max_depth=DEPTH, min_split=MIN_SPLIT, mtry=0,
                                             seed=self.seed)
        return self

    def predict(self, x):
        return self.forest.predict_many(x)


PY_CONTENDERS = {"tovrik": tovrik_model, "tovrik max_bins": tovrik_binned_model, "tovrik.Forest": TovrikLists,
                 "sklearn": sklearn_model,
                 "lightgbm": lightgbm_model, "xgboost": xgboost_model}

RANGER = textwrap.dedent("""
    suppressMessages(library(ranger))
    args <- commandArgs(trailingOnly = TRUE)
    d <- read.csv(args[1]); reps <- as.integer(args[2])
    fit <- Inf; pred <- Inf
    for (r in seq_len(reps)) {
      t <- system.time(m <- ranger(y ~ ., data = d, num.trees = %d, max.depth = %d, min.node.size = %d,
                                   mtry = 10, replace = TRUE, num.threads = 2, seed = 1,
                                   verbose = FALSE))[["elapsed"]]
      fit <- min(fit, t)
      t <- system.time(p <- predict(m, d, num.threads = 2, verbose = FALSE))[["elapsed"]]
      pred <- min(pred, t)
    }
    cat(fit, pred, "\\n")
""" % (TREES, DEPTH, MIN_SPLIT))


def available(name):
    if name == "ranger":
        if shutil.which("Rscript") is None:
            return "Rscript is not installed (apt-get install r-cran-ranger)"
        ok = subprocess.run(["Rscript", "-e", "library(ranger)"], capture_output=True).returncode == 0
        return None if ok else "the R package ranger is not installed (apt-get install r-cran-ranger)"
    try:
        PY_CONTENDERS[name](0)
    except ImportError as e:
        return f"not installed ({e})"
    return None


def time_ranger(x, y, reps, tmp):
    path = os.path.join(tmp, f"data{len(y)}.csv")
    cols = [f"x{i}" for i in range(x.shape[1])]
    np.savetxt(path, np.column_stack([x, y]), delimiter=",", header=",".join(cols + ["y"]), comments="",
               fmt="%.17g")
    script = os.path.join(tmp, "ranger.R")
    with open(script, "w") as fh:
        fh.write(RANGER)
    out = subprocess.run(["Rscript", script, path, str(reps)], capture_output=True, text=True, check=True).stdout
    fit, pred = map(float, out.split()[-2:])
    return fit, pred


BASELINE_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {bench_dir!r})
    sys.path.insert(0, {path!r})
    import bench_forest as b
    import tovrik_lab
    print(json.dumps(tovrik_lab.__file__), flush=True)
    data = {{}}
    for line in sys.stdin:  # one request a line: [contender, rows, repetitions]
        name, n, reps = json.loads(line)
        if n not in data:
            x, y = b.friedman(n, 1)
            data[n] = (x, y), (x.tolist(), y.tolist())
        xs, ys = data[n][name == "tovrik.Forest"]
        model = b.PY_CONTENDERS[name](1)
        fit = b.best_times(reps, lambda: model.fit(xs, ys))
        predict = b.best_times(reps, lambda: model.predict(xs))
        print(json.dumps([fit[:2], predict[:2], b.digest(predict[2])]), flush=True)
""")


def digest(predictions):
    """A digest of the bits of a contender's predictions."""
    return hashlib.sha256(np.asarray(predictions, dtype=np.float64).tobytes()).hexdigest()


class BuildChild:
    """tovrik_lab and tovrik of the build whose modules are in `path`, in a
    child process that times its own fits and predictions."""

    def __init__(self, path):
        here = os.path.dirname(os.path.abspath(__file__))
        code = BASELINE_CHILD.format(bench_dir=here, path=os.path.abspath(path))
        # From the benchmark's own folder, so that no source tree in the
        # current folder shadows the build.
        self.proc = subprocess.Popen([sys.executable, "-c", code], text=True, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, cwd=here)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the child could not import tovrik_lab from {path}")
        self.file = json.loads(line)

    def time(self, name, n, reps):
        """((fit wall s, CPU s), (predict wall s, CPU s), digest of the predictions) of contender `name`
        of this child's build."""
        self.proc.stdin.write(json.dumps([name, n, reps]) + "\n")
        self.proc.stdin.flush()
        return tuple(json.loads(self.proc.stdout.readline()))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


MEMORY_CHILD = textwrap.dedent("""
    import sys, numpy as np
    sys.path[:0] = {paths!r}
    sys.path.insert(0, {bench_dir!r})
    import bench_forest as b
    x, y = b.friedman({n}, 1)
    model = b.PY_CONTENDERS[{name!r}](1)
    def status(field):
        return int([l.split()[1] for l in open("/proc/self/status") if l.startswith(field)][0])
    before = status("VmRSS")
    model.fit(x, y)
    print((status("VmHWM") - before) / 1024)
""")


def peak_memory(name, n):
    # The child imports the packages this process imports (a relative
    # PYTHONPATH would not survive the change of folder).
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    code = MEMORY_CHILD.format(bench_dir=os.path.dirname(os.path.abspath(__file__)), n=n, name=name, paths=paths)
    # Run from the benchmark's own folder, so that the installed packages are
    # imported rather than a source tree in the current folder.
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    if run.returncode != 0:
        raise RuntimeError(f"the memory child of {name} failed:\n{run.stderr}")
    return float(run.stdout.split()[-1])


def input_share(reps):
    """Share of ForestRegressor.predict spent reading and checking the input at 1 000 000 x 20.

    The checks are timed on their own (best of reps) rather than as the
    difference of two timings, which this machine's noise swamps."""
    from tovrik_lab.forest import _validate_data
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(1_000_000, 20))
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    model = tovrik_model(1).fit(x[:50_000], y[:50_000])
    whole, _ = best_of(reps, lambda: model.predict(x))
    checks, _ = best_of(reps, lambda: _validate_data(model, x, dtype=np.float64, order="C", ensure_all_finite=True,
                                                     reset=False))
    print(f"\nForestRegressor.predict at 1 000 000 x 20 (C-contiguous float64, best of {reps}): {whole:.3f} s, "
          f"of which reading and checking the input {checks:.4f} s ({100 * checks / whole:.1f} %)")


def held_out_r2(seeds):
    from sklearn.datasets import load_diabetes, make_friedman1
    from sklearn.metrics import r2_score
    from sklearn.model_selection import train_test_split
    print(f"\nheld-out R2 ({TREES} trees, depth {DEPTH}, min split {MIN_SPLIT}, every feature), "
          f"means over {len(seeds)} seeds")
    sets = {"diabetes": lambda s: load_diabetes(return_X_y=True),
            "make_friedman1": lambda s: make_friedman1(n_samples=2000, noise=1.0, random_state=s)}
    for name, load in sets.items():
        ours, binned, theirs = [], [], []
        for seed in seeds:
            x, y = load(seed)
            xa, xb, ya, yb = train_test_split(x, y, test_size=0.25, random_state=seed)
            ours.append(r2_score(yb, tovrik_model(seed).fit(xa, ya).predict(xb)))
            binned.append(r2_score(yb, tovrik_binned_model(seed).fit(xa, ya).predict(xb)))
            theirs.append(r2_score(yb, sklearn_model(seed).fit(xa, ya).predict(xb)))
        print(f"  {name:>15}: tovrik {np.mean(ours):.4f}, tovrik max_bins {np.mean(binned):.4f}, "
              f"sklearn {np.mean(theirs):.4f}, difference tovrik - sklearn {np.mean(ours) - np.mean(theirs):+.4f}, "
              f"max_bins - exact {np.mean(binned) - np.mean(ours):+.4f}")


def spread(values):
    values = sorted(values)
    return values[len(values) // 2], values[0], values[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="two sizes, one repetition, 4 seeds for R2")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the whole table (default 3)")
    ap.add_argument("--baseline", metavar="DIR", default=None,
                    help="also time the tovrik build whose modules are in DIR, interleaved with this one")
    ap.add_argument("--only", metavar="NAMES", default=None,
                    help="comma-separated contenders to time beside tovrik (default: all)")
    ap.add_argument("--sizes", metavar="ROWS", default=None,
                    help="comma-separated row counts, for the timings and the memory (default: 1000,20000,200000)")
    args = ap.parse_args()
    sizes = (1000, 20000) if args.quick else (1000, 20000, 200000)
    if args.sizes is not None:
        sizes = tuple(int(v) for v in args.sizes.split(","))
    names = ["tovrik", "tovrik max_bins", "tovrik.Forest", "sklearn", "ranger", "lightgbm", "xgboost"]
    if args.only is not None:
        wanted = {"tovrik", "tovrik max_bins", *args.only.split(",")}
        unknown = wanted - set(names)
        if unknown:
            ap.error(f"unknown contenders: {', '.join(sorted(unknown))}")
        names = [n for n in names if n in wanted]
    skipped = {n: available(n) for n in names}
    for n, why in skipped.items():
        if why:
            print(f"skipping {n}: {why}")
    names = [n for n in names if not skipped[n]]
    rivals = [n for n in names if not n.startswith("tovrik")]
    # The builds compared with --baseline: the entry points every build has.
    ours = [n for n in names if n in ("tovrik", "tovrik.Forest")]
    # With a baseline, both builds in children alike: "this tovrik" and "baseline tovrik".
    builds = {}
    if args.baseline:
        import tovrik_lab
        builds = {"this": BuildChild(os.path.dirname(os.path.dirname(os.path.abspath(tovrik_lab.__file__)))),
                  "baseline": BuildChild(args.baseline)}
    paired = [f"{build} {name}" for name in ours for build in builds]
    data = {n: friedman(n, 1) for n in sizes}
    lists = {n: (data[n][0].tolist(), data[n][1].tolist()) for n in sizes}
    times = {}  # (round, rows, name) -> (fit s, predict s)
    cpu_times = {}  # the same in CPU time, for the two builds' children
    digests = {}  # (rows, "this " or "baseline " + name) -> digest of the predictions
    with tempfile.TemporaryDirectory() as tmp:
        for rnd in range(args.rounds):
            for n in sizes:
                x, y = data[n]
                reps = 1 if (n >= 200000 or args.quick) else 3
                # Every other round in reverse, so that neither build always goes first.
                timed = names + paired
                for name in (timed if rnd % 2 == 0 else timed[::-1]):
                    if name == "ranger":
                        times[rnd, n, name] = time_ranger(x, y, reps, tmp)
                        continue
                    if name in paired:
                        build, entry = name.split(" ", 1)
                        fit, predict, digests[n, name] = builds[build].time(entry, n, reps)
                        times[rnd, n, name] = (fit[0], predict[0])
                        cpu_times[rnd, n, name] = (fit[1], predict[1])
                        continue
                    xs, ys = lists[n] if name == "tovrik.Forest" else (x, y)
                    model = PY_CONTENDERS[name](1)
                    t_fit, _ = best_of(reps, lambda: model.fit(xs, ys))
                    t_pred, _ = best_of(reps, lambda: model.predict(xs))
                    times[rnd, n, name] = (t_fit, t_pred)
            print(f"round {rnd + 1} of {args.rounds} done", flush=True)
    rounds = range(args.rounds)
    print(f"\n{TREES} trees, depth {DEPTH}, min split {MIN_SPLIT}, 10 features all examined, 2 threads each; "
          f"{args.rounds} rounds; ratio = tovrik_lab / contender in the same round: median [least, greatest]")
    print(f"{'rows':>7} {'contender':>15} | {'fit s':>8} {'ratio':>19} | {'predict s':>9} {'ratio':>19}")
    for n in sizes:
        for name in names:
            cols = []
            for k in (0, 1):
                best = min(times[r, n, name][k] for r in rounds)
                med, lo, hi = spread([times[r, n, "tovrik"][k] / times[r, n, name][k] for r in rounds])
                cols.append(f"{best:>8.4f} {med:>6.2f} [{lo:>5.2f}, {hi:>5.2f}]")
            print(f"{n:>7} {name:>15} | {cols[0]} | {cols[1]}")
        if rivals:
            # The targets: each tovrik entry point against the fastest contender of the round.
            for label, who, k in (("fit", "tovrik", 0), ("fit with max_bins", "tovrik max_bins", 0),
                                  ("ForestRegressor.predict", "tovrik", 1),
                                  ("predict with max_bins", "tovrik max_bins", 1),
                                  ("Forest.predict_many", "tovrik.Forest", 1)):
                if who not in names:
                    continue
                med, lo, hi = spread([times[r, n, who][k] / min(times[r, n, c][k] for c in rivals) for r in rounds])
                print(f"{'':>7} {label} / fastest contender: {med:.2f} [{lo:.2f}, {hi:.2f}]")
    if builds:
        print(f"\nthis build ({builds['this'].file}) against the baseline ({builds['baseline'].file}), each in a "
              f"child process, in the same round: this / baseline, median [least, greatest], of the wall-clock "
              f"times and of the CPU times (all threads: the cost that does not depend on how many cores were "
              f"free); the best times in seconds, this and baseline")
        print(f"{'rows':>7} {'entry point':>13} {'':>7} | {'wall-clock':>26} | {'CPU':>26} | "
              f"{'best wall s':>17} | {'best CPU s':>17} | predictions")
        for n in sizes:
            for name in ours:
                for k, what in ((0, "fit"), (1, "predict")):
                    cols = []
                    for table in (times, cpu_times):
                        this = [table[r, n, "this " + name][k] for r in rounds]
                        base = [table[r, n, "baseline " + name][k] for r in rounds]
                        med, lo, hi = spread([a / b for a, b in zip(this, base)])
                        cols.append((f"{med:>6.3f} [{lo:>5.3f}, {hi:>5.3f}]", f"{min(this):>8.4f} {min(base):>8.4f}"))
                    same = "identical" if digests[n, "this " + name] == digests[n, "baseline " + name] else "DIFFERENT"
                    print(f"{n:>7} {name:>13} {what:>7} | {cols[0][0]:>26} | {cols[1][0]:>26} | {cols[0][1]} | "
                          f"{cols[1][1]} | {same if k == 1 else ''}")
        for child in builds.values():
            child.close()
    if not args.quick:
        print("\npeak memory of one fit, above the process's size before the fit (MiB); "
              "the ratios are tovrik's (exact, max_bins) over the contender's")
        for n in sizes:
            peaks = {name: peak_memory(name, n) for name in names if name not in ("ranger", "tovrik.Forest")}
            for name, peak in peaks.items():
                ratio = "" if name.startswith("tovrik") else \
                    f"   {peaks['tovrik'] / peak:.2f}, {peaks['tovrik max_bins'] / peak:.2f}"
                print(f"  {n:>7} {name:>15}: {peak:8.1f}{ratio}")
        input_share(3)
    held_out_r2(range(4) if args.quick else range(20))


if __name__ == "__main__":
    main()
