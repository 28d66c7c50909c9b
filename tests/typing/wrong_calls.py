"""Calls that tovrik refuses at run time, each of which mypy --strict must flag
with the error code written after "expect:" on its line (checked by
test_packaging.py; never run)."""
import tovrik

crowders = tovrik.cubic_lattice(10.0, 2)
tovrik.free_diffusion_deff(1.0, 0.01, 10.0, 100)  # expect: arg-type (a float count)
tovrik.free_diffusion_deff(1.0, 0.01, 10, 100, sed=1)  # expect: call-arg (a misspelt keyword)
tovrik.free_diffusion_deff(1.0, 0.01, 10)  # expect: call-arg (a missing argument)
tovrik.volume_fraction(8, "0.5", 10.0)  # expect: arg-type (a str for a float)
tovrik.r2_score("123", [1.0, 2.0, 3.0])  # expect: arg-type (a str for a sequence)
tovrik.crowded_diffusion_deff(1.0, 1e-4, 10, 10, 10.0, [[0.0, 0.0, 0.0]], 0.5, 1.0)  # expect: list-item (lists for tuples)
tovrik.crowded_diffusion_deff(1.0, 1e-4, 10, 10, 10.0, [(0.0, 0.0)], 0.5, 1.0)  # expect: list-item (a pair for a triple)
tovrik.gpu_available(True)  # expect: call-arg (an argument where none is taken)
forest = tovrik.Forest.fit([[1.0], [2.0]], [1.0, 2.0], n_trees=2.0)  # expect: arg-type (a float tree count)
label: str = tovrik.Forest.fit([[1.0]], [1.0]).predict([1.0])  # expect: assignment (a float result)
rows: list[list[float]] = tovrik.escape_path(1.0, 1.0, 1.0, 1e-3, 0.0, 0, 10, 1)  # expect: assignment (tuples, not lists)


class Sub(tovrik.Forest):  # expect: misc (the class is final)
    pass
