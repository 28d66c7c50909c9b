"""tovrik_lab: tovrik's ensembles as data.

The companion of the module ``tovrik``, on the same engine: per-replica values
with error bars and confidence intervals, replica ranges that combine exactly,
time-resolved mean-squared displacements, survival statistics of escape times
that treat censored walks as censored, the exact mean first-passage time of a
pocket and tabulated pocket profiles, numpy arrays in and out, progress
reports, thread limits, calls that release the interpreter lock, and a
scikit-learn regressor on tovrik's random forest.
"""
from tovrik import __version__  # one version for both packages

from . import _forest_pickle  # registers the pickling of tovrik.Forest with copyreg
from ._native import EngineError
from ._threads import pool_threads, threads
from .crowders import (VolumeFraction, effective_contact, excluded_fraction, obstacle_fraction,
                       random_crowders)
from .ensembles import (crowded_diffusion, cubic_lattice, egress_times, free_diffusion,
                        log_times, residence_times, volume_fraction)
from .fits import DeffFit
from .forest import ForestRegressor
from .paths import EscapePath, escape_path
from .pocket import RadialProfile, advised_dt, binding_free_energy, mfpt_exact
from .results import DiffusionResult, PassageResult, combine
from .structure import StructureCrowders, crowders_from_structure
from .survival import PassageFit, Survival

__all__ = [
    "DeffFit", "DiffusionResult", "EngineError", "EscapePath", "ForestRegressor", "PassageFit",
    "PassageResult", "RadialProfile", "StructureCrowders", "Survival", "VolumeFraction",
    "advised_dt", "binding_free_energy", "combine", "crowded_diffusion", "crowders_from_structure",
    "cubic_lattice", "effective_contact", "egress_times", "escape_path", "excluded_fraction",
    "free_diffusion", "log_times", "mfpt_exact", "obstacle_fraction", "pool_threads",
    "random_crowders", "residence_times", "threads", "volume_fraction",
]
