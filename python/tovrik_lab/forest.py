"""A scikit-learn regressor on tovrik's random forest."""
from __future__ import annotations

import numbers
import secrets
import warnings
from typing import Any, Dict, Optional, Union

import numpy as np

import tovrik

from . import _native
from ._checks import native_array
from ._forest_pickle import _rebuild
from ._threads import pool_threads, threads

try:
    from sklearn import base as _sklearn_base
    from sklearn.metrics import r2_score
    from sklearn.utils.validation import check_is_fitted
    try:
        from sklearn.utils.validation import validate_data as _validate_data
    except ImportError:  # scikit-learn before 1.6
        def _validate_data(estimator: Any, *args: Any, **kwargs: Any) -> Any:
            if "ensure_all_finite" in kwargs:
                kwargs["force_all_finite"] = kwargs.pop("ensure_all_finite")
            return estimator._validate_data(*args, **kwargs)
    _HAVE_SKLEARN = True
except ImportError:  # the estimator needs scikit-learn; the rest of tovrik_lab does not
    _sklearn_base = None
    _HAVE_SKLEARN = False

# scikit-learn's bases of the estimator, or stand-ins when it is not installed
# (the estimator then refuses to be made).
_RegressorBase: Any = _sklearn_base.RegressorMixin if _sklearn_base else type("_NoMixin", (), {})
_EstimatorBase: Any = _sklearn_base.BaseEstimator if _sklearn_base else object

_U64 = 2 ** 64


class _NativeForest:
    """Where estimators pickled by earlier releases, which held their forest
    in an object of this class, find it again: as the ``tovrik.Forest`` of the
    bytes they saved."""

    @classmethod
    def from_bytes(cls, payload: bytes) -> tovrik.Forest:
        return _rebuild(bytes(payload))


def _thread_count(n_jobs: Any) -> Optional[int]:
    """Threads for n_jobs: None and -1 all of the pool, n > 0 at most n, -k all but k - 1."""
    if n_jobs is None:
        return None
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
        raise ValueError(f"n_jobs must be None or a non-zero int, got {n_jobs!r}")
    total = pool_threads()
    n = int(n_jobs) if int(n_jobs) > 0 else total + 1 + int(n_jobs)
    return max(1, n) if n < total else None


def _limited(n_threads: Optional[int], call: Any, *args: Any) -> Any:
    """call(*args) on at most n_threads of the pool (None: all of it)."""
    if n_threads is None:
        return call(*args)
    with threads(n_threads):
        return call(*args)


def _set_oob(model: Any, y: np.ndarray, oob: np.ndarray) -> None:
    """The out-of-bag attributes of a fitted model from each row's out-of-bag
    prediction (NaN for a row that every tree drew)."""
    has = ~np.isnan(oob)
    if not has.all():
        warnings.warn("Some inputs do not have OOB scores: every tree drew them into its sample. "
                      "oob_score_ is computed over the other rows; use more trees.", UserWarning)
    model.oob_prediction_ = oob
    model.oob_score_ = float(r2_score(y[has], oob[has])) if has.any() else float("nan")


def _seed_of(random_state: Any) -> int:
    if random_state is None:
        return secrets.randbits(64)
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        if not 0 <= int(random_state) < _U64:
            raise ValueError(f"random_state must be an int in [0, 2**64), got {random_state!r}")
        return int(random_state)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(np.iinfo(np.int64).max, dtype=np.int64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, _U64, dtype=np.uint64))
    raise ValueError("random_state must be None, an int, a numpy RandomState or a numpy Generator, "
                     f"got {random_state!r}")


def _mtry_of(max_features: Any, n_features: int) -> int:
    """Features examined per split, as tovrik.Forest.fit's mtry (0: every one)."""
    if max_features is None:
        return 0
    if isinstance(max_features, str):
        if max_features == "sqrt":
            return max(1, int(np.sqrt(n_features)))
        if max_features == "log2":
            return max(1, int(np.log2(n_features)))
        raise ValueError(f"max_features must be None, an int, a float in (0, 1], 'sqrt' or 'log2', "
                         f"got {max_features!r}")
    if isinstance(max_features, numbers.Integral) and not isinstance(max_features, bool):
        if int(max_features) < 1:
            raise ValueError(f"max_features must be at least 1, got {max_features}")
        return int(max_features)
    if isinstance(max_features, numbers.Real) and not isinstance(max_features, bool):
        fraction = float(max_features)
        if not 0.0 < fraction <= 1.0:
            raise ValueError(f"max_features as a fraction must lie in (0, 1], got {max_features}")
        return max(1, int(fraction * n_features))
    raise ValueError(f"max_features must be None, an int, a float in (0, 1], 'sqrt' or 'log2', "
                     f"got {max_features!r}")


def _count(name: str, value: Any, low: int, allow_none: bool = False) -> Optional[int]:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or int(value) < low:
        kind = "None or an int" if allow_none else "an int"
        raise ValueError(f"{name} must be {kind} of at least {low}, got {value!r}")
    return int(value)


class ForestRegressor(_RegressorBase, _EstimatorBase):  # type: ignore[misc]
    """A random-forest regressor of exact CART trees, on all cores.

    tovrik's forest as a scikit-learn estimator: each tree grows on its own
    bootstrap sample with its own random stream, searching every distinct
    value of the examined features for the split of least squared error, and
    the trees' predictions are averaged.  The trees are exactly those of
    ``tovrik.Forest.fit`` with ``n_trees=n_estimators``, ``max_depth``,
    ``min_split=min_samples_split``, ``mtry`` from ``max_features`` and
    ``seed=random_state``, and so are the predictions, bit for bit, on any
    number of threads.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    max_depth : int or None, default=None
        Greatest depth of a tree; None grows until nodes are too small to split.
    min_samples_split : int, default=2
        Fewest rows a node needs to be split, counting a row drawn several
        times into the bootstrap sample once per draw.
    max_features : int, float, "sqrt", "log2" or None, default=1.0
        Features examined at each split, drawn afresh at every node: an int
        is that number, a float that fraction of the features (at least one),
        "sqrt" and "log2" those functions of the feature count, None and 1.0
        every feature.
    random_state : int, numpy RandomState or Generator, or None, default=None
        Seed of the forest (an int in [0, 2**64)); None draws a fresh seed at
        every fit.
    oob_score : bool, default=False
        Whether to compute out-of-bag predictions and their R^2.
    n_jobs : int or None, default=None
        Threads for fit and predict: None or -1 every thread of tovrik's pool,
        a positive n at most n, -k all but k - 1.  Results never depend on it.

    Attributes
    ----------
    forest_ : tovrik.Forest
        The fitted forest (pickled, with the estimator, as its saved bytes).
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Column names, when X was a DataFrame with string column names.
    feature_importances_ : ndarray, one value per feature
        Mean decrease of squared error: each tree's decreases as shares of its
        own total, averaged over the trees that split, normalised to sum 1.
    oob_prediction_ : ndarray of shape (n_samples,)
        Mean prediction of the trees that left each row out of their sample;
        NaN for a row that every tree drew.  Only with ``oob_score=True``.
    oob_score_ : float
        R^2 of ``oob_prediction_`` over the rows that have one.

    Examples
    --------
    >>> from sklearn.datasets import make_friedman1
    >>> from tovrik_lab import ForestRegressor
    >>> X, y = make_friedman1(n_samples=500, random_state=0)
    >>> model = ForestRegressor(n_estimators=50, random_state=0).fit(X, y)
    >>> model.predict(X[:3]).shape
    (3,)
    """

    def __init__(self, n_estimators: int = 100, *, max_depth: Optional[int] = None,
                 min_samples_split: int = 2,
                 max_features: Union[int, float, str, None] = 1.0,
                 random_state: Any = None, oob_score: bool = False,
                 n_jobs: Optional[int] = None) -> None:
        if not _HAVE_SKLEARN:
            raise ImportError("ForestRegressor needs scikit-learn; install it with pip install scikit-learn")
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.max_features = max_features
        self.random_state = random_state
        self.oob_score = oob_score
        self.n_jobs = n_jobs

    def _forest_params(self, n_features: int) -> Dict[str, int]:
        n_trees = _count("n_estimators", self.n_estimators, 1)
        depth = _count("max_depth", self.max_depth, 0, allow_none=True)
        min_split = _count("min_samples_split", self.min_samples_split, 0)
        assert n_trees is not None and min_split is not None
        if depth is not None and depth >= _U64:
            raise ValueError(f"max_depth must be below 2**64, got {depth}")
        if n_trees >= _U64 or min_split >= _U64:
            raise ValueError("n_estimators and min_samples_split must be below 2**64")
        return dict(n_trees=n_trees, max_depth=_U64 - 1 if depth is None else depth, min_split=min_split,
                    mtry=_mtry_of(self.max_features, n_features))

    def fit(self, X: Any, y: Any) -> "ForestRegressor":
        """Fit the forest on the rows X with targets y; returns self."""
        X, y = _validate_data(self, X, y, dtype=np.float64, order="C", ensure_all_finite=True, y_numeric=True)
        X, y = native_array(X), native_array(y)
        if y.ndim != 1:
            raise ValueError(f"y must be one target per row, got an array of shape {y.shape}")
        params = self._forest_params(X.shape[1])
        seed = _seed_of(self.random_state)
        n_threads = _thread_count(self.n_jobs)
        plan: _native._ForestFit = {
            "x": X, "y": y, "n_trees": params["n_trees"], "max_depth": params["max_depth"],
            "min_split": params["min_split"], "mtry": params["mtry"], "seed": seed,
            "importances": True, "oob": bool(self.oob_score)}
        forest, importances, oob = _limited(n_threads, _native.forest_fit, plan)
        self.forest_: tovrik.Forest = forest
        assert importances is not None
        self.feature_importances_: np.ndarray = importances
        if oob is not None:
            _set_oob(self, y, oob)
        return self

    def predict(self, X: Any) -> np.ndarray:
        """Predicted targets of the rows X, as an ndarray of float64."""
        check_is_fitted(self, "forest_")
        X = _validate_data(self, X, dtype=np.float64, order="C", ensure_all_finite=True, reset=False)
        n_threads = _thread_count(self.n_jobs)
        prediction: np.ndarray = _limited(n_threads, _native.forest_predict, self.forest_,
                                          native_array(X))
        return prediction

    def score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        """Coefficient of determination R^2 of ``predict(X)`` against the targets `y`
        (1 is a perfect prediction; 0 that of the mean of `y`)."""
        return float(super().score(X, y, sample_weight=sample_weight))

    def to_forest(self) -> tovrik.Forest:
        """The fitted forest: the ``tovrik.Forest`` that ``forest_`` holds."""
        check_is_fitted(self, "forest_")
        return self.forest_

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        return tags
