"""tovrik_lab: tovrik's ensembles as data.

The companion of the module ``tovrik``, on the same engine: per-replica values
with error bars and confidence intervals, replica ranges that combine exactly,
time-resolved mean-squared displacements, numpy arrays in and out, results
saved to self-describing files and loaded bit for bit, runs checkpointed piece
by piece that resume where they stopped, tables and plots, progress reports,
thread limits, calls that release the interpreter lock, and a scikit-learn
regressor on tovrik's random forest.
"""
from tovrik import __version__  # one version for both packages

from . import _forest_pickle  # registers the pickling of tovrik.Forest with copyreg
from ._native import EngineError
from ._threads import pool_threads, threads
from .checkpoint import Checkpoint
from .ensembles import (crowded_diffusion, cubic_lattice, egress_times, free_diffusion,
                        log_times, residence_times, volume_fraction)
from .files import load
from .forest import ForestRegressor
from .plots import plot_sweep
from .results import DiffusionResult, PassageResult, combine

__all__ = [
    "Checkpoint", "DiffusionResult", "EngineError", "ForestRegressor", "PassageResult", "combine",
    "crowded_diffusion", "cubic_lattice", "egress_times", "free_diffusion", "load", "log_times",
    "plot_sweep", "pool_threads", "residence_times", "threads", "volume_fraction",
]
