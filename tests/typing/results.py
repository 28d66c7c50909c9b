"""Every call of tovrik with the result type its stubs declare.

Type-checked with mypy --strict (assert_type fails the check if a stub's
result type differs), and run by test_packaging.py, which compares each
runtime result with the same declared type."""
import sys
from typing import Any

import tovrik

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    from typing_extensions import assert_type

Point = tuple[float, float, float]


def calls() -> list[tuple[object, Any]]:
    """(runtime result, declared type) for every function and method."""
    crowders = tovrik.cubic_lattice(10.0, 3)
    forest = tovrik.Forest.fit([[0.0], [1.0], [2.0], [3.0]], range(4), n_trees=4, seed=1)
    out: list[tuple[object, Any]] = [
        (assert_type(crowders, list[Point]), list[Point]),
        (assert_type(tovrik.free_diffusion_deff(1.0, 0.01, 10, 100, seed=1), float), float),
        (assert_type(tovrik.crowded_diffusion_deff(1, 1e-4, 10, 20, 10, crowders, 0.5, 1), float),
         float),
        (assert_type(tovrik.volume_fraction(len(crowders), 0.5, 10.0), float), float),
        (assert_type(tovrik.mean_residence_time(1.0, 1.0, 1.0, 1e-3, 10**4, 8), float), float),
        (assert_type(tovrik.binding_free_energy(1.0, 5.0, kt=1.0), float), float),
        (assert_type(tovrik.tauramd_egress_time(1.0, 1.0, 1.0, 1e-3, 5.0, 10, 10**4, 8), float),
         float),
        (assert_type(tovrik.escape_path(1.0, 1.0, 1.0, 1e-3, 0.0, 0, 10**4, 50), list[Point]),
         list[Point]),
        (assert_type(tovrik.r2_score((1.0, 2.0, 3.0), [1, 2, 4]), float), float),
        (assert_type(tovrik.gpu_available(), bool), bool),
        (assert_type(forest, tovrik.Forest), tovrik.Forest),
        (assert_type(forest.predict([1.5]), float), float),
        (assert_type(forest.predict_many([[0.5], [2.5]]), list[float]), list[float]),
        (assert_type(tovrik.__version__, str), str),
    ]
    if tovrik.gpu_available():
        d = tovrik.crowded_diffusion_deff_gpu(1.0, 1e-4, 10, 10, 10.0, crowders, 0.5, 1.0,
                                              precision="f64", vram_fraction=0.25)
        out.append((assert_type(d, float), float))
    return out
