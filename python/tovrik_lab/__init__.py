"""tovrik_lab: tovrik's ensembles as data.

The companion of the module ``tovrik``, on the same engine: per-replica values
with error bars and confidence intervals, replica ranges that combine exactly,
time-resolved mean-squared displacements, survival statistics of escape times
that treat censored walks as censored, the exact mean first-passage time of a
pocket and tabulated pocket profiles, crowders of their own radii, random
packings and crowders from structure files, numpy arrays in and out, results
saved to self-describing files and loaded bit for bit, runs checkpointed piece
by piece that resume where they stopped, tables and plots, progress reports,
thread limits, calls that release the interpreter lock, and a scikit-learn
regressor on tovrik's random forest.
"""
from typing import TYPE_CHECKING, Any, List

from tovrik import __version__  # one version for both packages

from . import _forest_pickle  # registers the pickling of tovrik.Forest with copyreg
from ._native import EngineError
from ._threads import pool_threads, threads
from .checkpoint import Checkpoint
from .crowders import (VolumeFraction, effective_contact, excluded_fraction, obstacle_fraction,
                       random_crowders)
from .ensembles import (crowded_diffusion, cubic_lattice, egress_times, free_diffusion,
                        log_times, residence_times, volume_fraction)
from .files import load
from .fits import DeffFit
from .paths import EscapePath, escape_path
from .plots import plot_sweep
from .pocket import RadialProfile, advised_dt, binding_free_energy, mfpt_exact
from .results import DiffusionResult, PassageResult, combine
from .structure import StructureCrowders, crowders_from_structure
from .survival import PassageFit, Survival

if TYPE_CHECKING:
    from .forest import ForestRegressor

__all__ = [
    "Checkpoint", "DeffFit", "DiffusionResult", "EngineError", "EscapePath", "ForestRegressor",
    "PassageFit", "PassageResult", "RadialProfile", "StructureCrowders", "Survival",
    "VolumeFraction", "advised_dt", "binding_free_energy", "combine", "crowded_diffusion",
    "crowders_from_structure", "cubic_lattice", "effective_contact", "egress_times", "escape_path",
    "excluded_fraction", "free_diffusion", "load", "log_times", "mfpt_exact", "obstacle_fraction",
    "plot_sweep", "pool_threads", "random_crowders", "residence_times", "threads",
    "volume_fraction",
]


# The forest's estimator stands on scikit-learn, whose import takes seconds:
# it is imported when first asked for, so a diffusion or kinetics script does
# not wait for it.
def __getattr__(name: str) -> Any:
    if name == "ForestRegressor":
        from .forest import ForestRegressor
        return ForestRegressor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
