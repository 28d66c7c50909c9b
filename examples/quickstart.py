"""A first tour of tovrik: every entry point once, with seeds, in a few seconds.

    python examples/quickstart.py
"""
import math
import random

import tovrik
import tovrik_lab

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
excluded = tovrik_lab.excluded_fraction(crowders, box, sigma=sigma)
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
