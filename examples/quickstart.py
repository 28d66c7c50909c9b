"""A first tour of tovrik: every entry point once, with seeds, in a few seconds,
then the same crowded ensemble as data with tovrik_lab, drawn into a figure
when matplotlib is installed (saved as quickstart.png in the current
directory, or at the path given on the command line).

    python examples/quickstart.py [figure.png]
"""
import math
import pathlib
import random
import sys

import tovrik
import tovrik_lab as tl

print(f"tovrik {tovrik.__version__}")

# 1. Free diffusion: MSD / (6 t) recovers the input diffusion coefficient.
d_free = tovrik.free_diffusion_deff(1.0, 0.01, 1000, 10000, seed=1)
print(f"free tracer           D_eff = {d_free:.4f}   (input d0 = 1.0)")

# 2. Crowded diffusion: a tracer among 1 000 fixed WCA spheres in a periodic box.
#    sigma is the contact distance of tracer and crowder centres: volume_fraction
#    counts spheres of diameter sigma, while the tracer's centre is kept out of
#    spheres of radius sigma, the excluded fraction that theory calls phi.
box, sigma = 10.0, 0.5
crowders = tovrik.cubic_lattice(box, 10)
phi = tovrik.volume_fraction(len(crowders), sigma, box)
excluded = tl.excluded_fraction(crowders, box, sigma=sigma)
d_crowd = tovrik.crowded_diffusion_deff(1.0, 0.0001, 2000, 2000, box, crowders, sigma, 1.0, seed=1)
print(f"crowded (spheres of diameter sigma: phi = {phi:.3f}; excluded from the tracer: "
      f"{excluded.value:.3f}) D_eff/d0 = {d_crowd:.4f}")

# 3. Ligand kinetics: residence time over a 3 kT barrier, and its tauRAMD egress time.
tau = tovrik.mean_residence_time(3.0, 1.0, 1.0, 1e-4, 1_000_000, 500, seed=1)
egress = tovrik.tauramd_egress_time(3.0, 1.0, 1.0, 1e-4, 20.0, 100, 1_000_000, 500, seed=1)
path = tovrik.escape_path(3.0, 1.0, 1.0, 1e-4, 0.0, 0, 1_000_000, 100, seed=1)
print(f"residence time        tau = {tau:.4f}   tauRAMD egress = {egress:.4f}   "
      f"(one recorded path: {len(path)} positions)")

# 4. Binding free energy of a 5 kT pocket of radius 1.
print(f"binding free energy   dG = {tovrik.binding_free_energy(1.0, 5.0):.4f} kT")

# 5. A random forest that predicts log k_off from three descriptors.
rng = random.Random(0)
rows = [[rng.uniform(0, 5), rng.uniform(0, 2), rng.uniform(-1, 1)] for _ in range(400)]
target = [-0.8 * a + 0.5 * math.sin(3 * b) + 0.2 * c + rng.gauss(0, 0.1) for a, b, c in rows]
forest = tovrik.Forest.fit(rows[:300], target[:300], n_trees=100, max_depth=8, seed=1)
r2 = tovrik.r2_score(target[300:], forest.predict_many(rows[300:]))
print(f"forest on held-out rows  r2 = {r2:.3f}")

# 6. The GPU path, when a CUDA device is usable.
if tovrik.gpu_available():
    d_gpu = tovrik.crowded_diffusion_deff_gpu(1.0, 0.0001, 2000, 20000, box, crowders, sigma, 1.0)
    print(f"crowded on the GPU    D_eff/d0 = {d_gpu:.4f}")
else:
    print("GPU path              not usable on this machine (gpu_available() is False)")

# 7. The crowded ensemble as data: every walker's value, D(t) = MSD / (6 t) over
#    time with its error, the estimate with its interval, and a figure.
times = tl.log_times(2000, 20)
r = tl.crowded_diffusion(1.0, 0.0001, 2000, 1000, box, tl.cubic_lattice(box, 10), sigma, 1.0,
                         seed=1, times=times)
print(r)
figure = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "quickstart.png").resolve()
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no figure (pip install 'tovrik[plot]')")
else:
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    r.plot(left, y="msd")  # MSD(t) on log-log axes, with the free walk for comparison
    r.plot(right)          # D(t) / d0 and the plateau estimate with its interval
    fig.tight_layout()
    fig.savefig(figure, dpi=110)
    print(f"figure of MSD(t) and D(t)/d0 saved to {figure}")
