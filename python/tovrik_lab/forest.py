"""A scikit-learn regressor on tovrik's random forest."""
from __future__ import annotations

import numbers
import secrets
import warnings
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

import tovrik

from . import _native
from ._checks import native_array
from ._forest_pickle import _rebuild
from ._threads import pool_threads, threads

try:
    from sklearn import base as _sklearn_base
    from sklearn.metrics import r2_score
    from sklearn.utils.validation import _check_sample_weight, check_is_fitted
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
    count, fraction = _count_or_fraction("max_features", max_features,
                                         "None, an int, a float in (0, 1], 'sqrt' or 'log2'")
    if count is not None:
        if count < 1:
            raise ValueError(f"max_features must be at least 1, got {max_features}")
        return count
    if not 0.0 < fraction <= 1.0:
        raise ValueError(f"max_features as a fraction must lie in (0, 1], got {max_features}")
    return max(1, int(fraction * n_features))


def _count_or_fraction(name: str, value: Any, kinds: str) -> Tuple[Optional[int], float]:
    """An int parameter as (value, nan), a float one as (None, value); any
    other kind fails, naming the kinds the parameter takes."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return int(value), float("nan")
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return None, float(value)
    raise ValueError(f"{name} must be {kinds}, got {value!r}")


def _min_leaf_of(min_samples_leaf: Any, n_samples: int) -> int:
    """Fewest entries of a leaf: an int of at least 1, or a fraction in (0, 1)
    of the rows, rounded up."""
    count, fraction = _count_or_fraction("min_samples_leaf", min_samples_leaf,
                                         "an int of at least 1 or a float in (0, 1)")
    if count is not None:
        if count < 1:
            raise ValueError(f"min_samples_leaf must be at least 1, got {min_samples_leaf}")
        return count
    if not 0.0 < fraction < 1.0:
        raise ValueError(f"min_samples_leaf as a fraction must lie in (0, 1), got {min_samples_leaf}")
    return max(1, int(np.ceil(fraction * n_samples)))


def _sample_rows_of(max_samples: Any, bootstrap: Any, n_samples: int) -> int:
    """Bootstrap draws per tree, as the core counts them (0: one per row)."""
    if not isinstance(bootstrap, (bool, np.bool_)):
        raise ValueError(f"bootstrap must be a bool, got {bootstrap!r}")
    if max_samples is None:
        return 0
    if not bootstrap:
        raise ValueError("max_samples cannot be set when bootstrap=False: every tree then sees every row; "
                         "set max_samples=None or bootstrap=True")
    count, fraction = _count_or_fraction("max_samples", max_samples, "None, an int or a float in (0, 1]")
    if count is not None:
        if not 1 <= count <= n_samples:
            raise ValueError(f"max_samples must lie in [1, n_samples={n_samples}], got {max_samples}")
        return count
    if not 0.0 < fraction <= 1.0:
        raise ValueError(f"max_samples as a fraction must lie in (0, 1], got {max_samples}")
    return max(1, round(n_samples * fraction))


_U32 = 2 ** 32


# Positive weights further apart than this factor cannot be weighed against
# each other (the core scales them by one power of two).
_WEIGHT_SPAN = 2.0 ** 1000


def _weights_of(sample_weight: Any, X: np.ndarray,
                binned: bool = False) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
    """The weights of a fit, one per row, as (whole, real): whole numbers
    below 2**32 as uint32 in `whole` (None when there are none or all are 1,
    the unweighted fit), any others as float64 in `real`, which the binned
    search (`binned`) refuses."""
    if sample_weight is None:
        return None, None
    try:
        given = np.asarray(sample_weight, dtype=np.float64)
    except (TypeError, ValueError):
        given = None  # scikit-learn's check says what is wrong
    if given is not None and given.ndim == 1:
        bad = np.flatnonzero(~np.isfinite(given))
        if bad.size:
            raise ValueError(f"sample_weight must hold finite numbers: row {bad[0]} holds {given[bad[0]]}")
        bad = np.flatnonzero(given < 0)
        if bad.size:
            raise ValueError(f"sample_weight must hold numbers of at least 0: row {bad[0]} holds {given[bad[0]]}")
        if given.size and not given.any():
            raise ValueError("sample_weight must hold at least one positive weight: every weight is zero, "
                             "so no row would enter a tree")
    w = _check_sample_weight(sample_weight, X, dtype=np.float64)
    if not np.all(np.isfinite(w)) or (w < 0).any() or not w.any():
        raise ValueError("sample_weight must hold finite numbers of at least 0, at least one of them positive")
    if np.array_equal(w, np.floor(w)) and (w < _U32).all():
        return (None if (w == 1.0).all() else native_array(w, np.uint32)), None
    if binned:
        raise ValueError("max_bins takes whole-number sample weights only (a binned histogram counts a row's "
                         "draws times its weight): fit with max_bins=None for other weights")
    positive = w[w > 0]
    low, high = positive.min(), positive.max()
    if high / _WEIGHT_SPAN > low:
        raise ValueError(f"sample_weight's positive weights span more than a factor 2**1000 (from {low} "
                         f"to {high}): a fit cannot weigh them against each other")
    return None, native_array(w)


def _in_sample(whole: Optional[np.ndarray], real: Optional[np.ndarray]) -> Optional[np.ndarray]:
    """Whole-number weights that draw the samples of a fit's trees: its own,
    or for real weights 1 for every row of positive weight and 0 for the
    others (each drawn row held once, a row of weight 0 never)."""
    if real is None:
        return whole
    return native_array((real > 0).astype(np.uint32), np.uint32)


_MAX_BINS = 255


def _max_bins_of(max_bins: Any) -> int:
    """Bins per feature of the binned search, as the core takes them (0: the exact search)."""
    if max_bins is None:
        return 0
    if isinstance(max_bins, bool) or not isinstance(max_bins, numbers.Integral) \
            or not 2 <= int(max_bins) <= _MAX_BINS:
        raise ValueError(f"max_bins must be None (the exact search) or an int in [2, {_MAX_BINS}], "
                         f"got {max_bins!r}")
    return int(max_bins)


def _quantiles_of(quantiles: Any) -> np.ndarray:
    q = np.asarray(quantiles, dtype=np.float64)
    if q.ndim > 1 or q.size == 0 or not np.all((q >= 0.0) & (q <= 1.0)):
        raise ValueError(f"quantiles must be a number or a 1-d sequence of numbers in [0, 1], got {quantiles!r}")
    return q


def _count(name: str, value: Any, low: int, allow_none: bool = False) -> Optional[int]:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or int(value) < low:
        kind = "None or an int" if allow_none else "an int"
        raise ValueError(f"{name} must be {kind} of at least {low}, got {value!r}")
    return int(value)


def _keep_training(model: Any, X: np.ndarray, y: np.ndarray,
                   weights: Tuple[Optional[np.ndarray], Optional[np.ndarray]], seed: int,
                   params: Dict[str, Any]) -> None:
    """What predict_quantiles needs of a fit: its rows, targets and samples."""
    model._training_ = dict(x=X, y=y, weights=weights[0], real_weights=weights[1], seed=seed,
                            bootstrap=params["bootstrap"], sample_rows=params["sample_rows"])


# Weights of training rows held at once while quantiles are formed, per
# block of query rows.
_QUANTILE_CELLS = 1 << 22


def _forest_quantiles(forest: tovrik.Forest, training: Dict[str, Any], X: np.ndarray,
                      q: np.ndarray) -> np.ndarray:
    """Quantiles q of the quantile regression forest at the rows X."""
    x_train, y_train = training["x"], training["y"]
    n = x_train.shape[0]
    leaves = _native.forest_walk(forest, x_train, False)  # n x trees
    trees = leaves.shape[1]
    real = training.get("real_weights")
    counts = _native.forest_sample_counts(training["seed"], n, trees, training["bootstrap"],
                                          training["sample_rows"],
                                          _in_sample(training["weights"], real)).astype(np.float64)
    if real is not None:
        counts *= real  # a row's weight in a leaf: its draws times its weight
    query = _native.forest_walk(forest, X, False)  # m x trees
    by_target = np.argsort(y_train, kind="stable")
    y_sorted = y_train[by_target]
    # Per tree: the training rows of its sample grouped by leaf, and each
    # row's weight within its leaf.
    groups = []
    for t in range(trees):
        held = np.flatnonzero(counts[t] > 0)
        leaf = leaves[held, t]
        order = np.argsort(leaf, kind="stable")
        rows, leaf = held[order], leaf[order]
        total = np.bincount(leaf, weights=counts[t, rows])
        groups.append((leaf, rows, counts[t, rows] / total[leaf]))
    m = X.shape[0]
    out = np.empty((m, q.size), dtype=np.float64)
    block = max(1, _QUANTILE_CELLS // max(n, 1))
    for b0 in range(0, m, block):
        b1 = min(m, b0 + block)
        weights = np.zeros((b1 - b0) * n, dtype=np.float64)
        for t, (leaf, rows, w) in enumerate(groups):
            at = query[b0:b1, t]
            start = np.searchsorted(leaf, at, side="left")
            size = np.searchsorted(leaf, at, side="right") - start
            # The entries of every query row's leaf, one after another.
            owner = np.repeat(np.arange(b1 - b0), size)
            first = np.repeat(start - (np.cumsum(size) - size), size)
            entry = np.arange(owner.size) + first
            # A row lies in one leaf of a tree: no cell is named twice here.
            weights[owner * n + rows[entry]] += w[entry]
        cum = np.cumsum(weights.reshape(b1 - b0, n)[:, by_target], axis=1)
        total = cum[:, -1:]
        for j, level in enumerate(q):
            k = np.minimum((cum < level * total).sum(axis=1), n - 1)
            out[b0:b1, j] = y_sorted[k]
    return out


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
    min_samples_leaf : int or float, default=1
        Fewest rows each side of a split must hold, counted as
        ``min_samples_split`` counts them; a float in (0, 1) is that fraction
        of the rows, rounded up.  A node of fewer than twice as many rows
        stays a leaf.
    max_features : int, float, "sqrt", "log2" or None, default=1.0
        Features examined at each split, drawn afresh at every node: an int
        is that number, a float that fraction of the features (at least one),
        "sqrt" and "log2" those functions of the feature count, None and 1.0
        every feature.
    bootstrap : bool, default=True
        Whether each tree grows on its own bootstrap sample; False grows
        every tree on every row (then the trees differ only through
        ``max_features``).
    max_samples : int, float or None, default=None
        Bootstrap draws per tree: None one per row, an int in [1, n_samples]
        that many, a float in (0, 1] that fraction of the rows (at least
        one).  Only with ``bootstrap=True``.
    random_state : int, numpy RandomState or Generator, or None, default=None
        Seed of the forest (an int in [0, 2**64)); None draws a fresh seed at
        every fit.
    oob_score : bool, default=False
        Whether to compute out-of-bag predictions and their R^2 (only with
        ``bootstrap=True``).
    n_jobs : int or None, default=None
        Threads for fit and predict: None or -1 every thread of tovrik's pool,
        a positive n at most n, -k all but k - 1.  Results never depend on it.
    max_bins : int or None, default=None
        None searches every distinct value of the examined features (the
        exact trees above).  An int in [2, 255] makes the search approximate,
        like the histogram learners: every feature is binned once per fit
        into at most that many bins (each distinct value its own bin when
        there are no more; otherwise bins of about equal row counts), and a
        node is split only between bins, found from histograms of its rows'
        weights and targets per bin.  Much faster on large tables (see the
        notes); the trees are still a deterministic function of the data,
        the parameters and `random_state`, on any number of threads and on
        Dask.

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

    Notes
    -----
    How sure a prediction is comes in two kinds, which answer different
    questions:

    ``predict_quantiles(X, quantiles)`` is a quantile regression forest: the
    conditional distribution of the target at a row is estimated by the
    training targets, each weighted by how often it shares a leaf with the
    row (its times in each tree's sample, times its weight when the fit had
    fractional weights, over the leaf's total, averaged over the trees).  The
    interval between two quantiles is a *prediction interval*: it should hold
    a new observation at that row with the nominal probability, noise
    included.  It is too narrow on rows the forest was
    trained on (a row shares every leaf with itself: use held-out rows or
    out-of-bag checks), outside the range of the training table (the trees
    cannot extrapolate), where few training rows are alike (small tables,
    very deep trees with ``bootstrap=False``: every leaf then holds only
    identical rows), and when the new rows come from another distribution.
    Larger leaves (``min_samples_leaf``) give smoother, better calibrated
    quantiles.

    ``predict(X, return_std=True)`` gives the standard deviation of the
    trees' predictions about their mean: the spread of the ensemble, a
    measure of how much the fitted function depends on the sample each tree
    saw.  It is *not* a prediction interval: it holds the noise of a new
    observation only as far as the noise of the few rows in each leaf makes
    the trees disagree, so mean +- z * std covers new observations with no
    fixed probability (less than the normal quantile z promises, the more
    so with larger leaves and more rows); it is zero when every tree is the
    same (``bootstrap=False`` with every feature examined, where only ties
    between features can tell the trees apart).

    ``max_bins`` trades exactness for speed on large tables.  Each tree
    draws the same bootstrap sample and the same feature draws as the exact
    search, weights each distinct row of its sample by its times drawn (times
    its whole-number weight; real weights need the exact search), and scores a cut after bin b by the weighted squared error
    it removes; a split is stored at the midpoint between the values either
    side of the cut, so it sends the training rows exactly where the
    histograms said and predictions, intervals, saving and Dask work as for
    exact trees.  Splits only fall between bins, so with fewer bins than a
    feature has distinct values the trees are not the exact ones; with
    ``max_bins`` at least every feature's distinct count they split at the
    same points as the exact search wherever no two candidates tie (the
    leaf values may differ in their last bits: the sums are formed in
    another order).  Use it for tables of tens of thousands of rows or more;
    the measured speed and accuracy are in the documentation of the forest.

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
                 min_samples_split: int = 2, min_samples_leaf: Union[int, float] = 1,
                 max_features: Union[int, float, str, None] = 1.0, bootstrap: bool = True,
                 max_samples: Union[int, float, None] = None,
                 random_state: Any = None, oob_score: bool = False,
                 n_jobs: Optional[int] = None, max_bins: Optional[int] = None) -> None:
        if not _HAVE_SKLEARN:
            raise ImportError("ForestRegressor needs scikit-learn; install it with pip install scikit-learn")
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.random_state = random_state
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.max_bins = max_bins

    def _forest_params(self, n_features: int, n_samples: int) -> Dict[str, Any]:
        n_trees = _count("n_estimators", self.n_estimators, 1)
        depth = _count("max_depth", self.max_depth, 1, allow_none=True)
        min_split = _count("min_samples_split", self.min_samples_split, 0)
        assert n_trees is not None and min_split is not None
        if depth is not None and depth >= _U64:
            raise ValueError(f"max_depth must be below 2**64, got {depth}")
        if n_trees >= _U64 or min_split >= _U64:
            raise ValueError("n_estimators and min_samples_split must be below 2**64")
        min_leaf = _min_leaf_of(self.min_samples_leaf, n_samples)
        if min_leaf >= _U64:
            raise ValueError("min_samples_leaf must be below 2**64")
        sample_rows = _sample_rows_of(self.max_samples, self.bootstrap, n_samples)
        if self.oob_score and not self.bootstrap:
            raise ValueError("out-of-bag estimation needs bootstrap=True: without it no row is out of bag")
        return dict(n_trees=n_trees, max_depth=_U64 - 1 if depth is None else depth, min_split=min_split,
                    mtry=_mtry_of(self.max_features, n_features), min_leaf=min_leaf,
                    bootstrap=bool(self.bootstrap), sample_rows=sample_rows,
                    max_bins=_max_bins_of(getattr(self, "max_bins", None)))

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "ForestRegressor":
        """Fit the forest on the rows X with targets y.

        Parameters
        ----------
        X : array_like or DataFrame, shape (n_samples, n_features)
            The training rows (finite numbers).
        y : array_like, shape (n_samples,)
            The targets.
        sample_weight : array_like, shape (n_samples,), optional
            Weights of the rows: finite numbers of at least 0, at least one
            of them positive; inverse variances (``1 / sigma**2``) weigh
            measurements by how sure they are.  A row of weight 0 never
            enters a tree (it is out of bag in every tree).

            Whole numbers below 2**32 (given as ints or floats) repeat a row:
            it enters each tree's sample as often as its weight times its
            bootstrap draws, so they weight the squared errors, the leaf
            means and the counts of ``min_samples_split`` and
            ``min_samples_leaf``; weights all 1 are the unweighted fit, bit
            for bit.

            Any other weights are real weights: a row enters each tree's
            sample as often as it was drawn, each entry carrying the row's
            weight.  Splits minimise the weighted squared error (each side's
            sum of ``w * (y - m)**2`` about its weighted mean ``m``), leaves
            predict weighted means, importances sum weighted decreases and
            ``predict_quantiles`` weighs a training row in a leaf by its
            draws times its weight, as scikit-learn's forest does;
            ``min_samples_split`` and ``min_samples_leaf`` still count rows
            (draws), not weight, and a node whose targets are all equal is
            a leaf.  All weights times a power of two grow the same trees bit
            for bit; times another constant, the same splits with leaf means
            equal up to rounding.  Positive weights must lie within a factor
            2**1000 of each other; beyond 2**200 apart the search takes the
            slow direct path.

            A tree whose bootstrap draws fall only on rows of weight 0 grows
            from every row instead, weighted, as with ``bootstrap=False``
            (the other trees are unchanged).

        Returns
        -------
        ForestRegressor
            self, fitted.
        """
        X, y = _validate_data(self, X, y, dtype=np.float64, order="C", ensure_all_finite=True, y_numeric=True)
        X, y = native_array(X), native_array(y)
        if y.ndim != 1:
            raise ValueError(f"y must be one target per row, got an array of shape {y.shape}")
        weights = _weights_of(sample_weight, X, binned=getattr(self, "max_bins", None) is not None)
        params = self._forest_params(X.shape[1], X.shape[0])
        seed = _seed_of(self.random_state)
        n_threads = _thread_count(self.n_jobs)
        plan: _native._ForestFit = {
            "x": X, "y": y, "n_trees": params["n_trees"], "max_depth": params["max_depth"],
            "min_split": params["min_split"], "mtry": params["mtry"], "seed": seed,
            "min_leaf": params["min_leaf"], "bootstrap": params["bootstrap"],
            "sample_rows": params["sample_rows"], "weights": weights[0], "real_weights": weights[1],
            "max_bins": params["max_bins"], "importances": True, "oob": bool(self.oob_score)}
        forest, importances, oob = _limited(n_threads, _native.forest_fit, plan)
        self.forest_: tovrik.Forest = forest
        _keep_training(self, X, y, weights, seed, params)
        assert importances is not None
        self.feature_importances_: np.ndarray = importances
        if oob is not None:
            _set_oob(self, y, oob)
        return self

    def predict(self, X: Any, return_std: bool = False) -> Any:
        """Predicted targets of the rows X, as an ndarray of float64.

        With ``return_std=True``, also the standard deviation of the trees'
        predictions about their mean, per row: the spread of the ensemble,
        not a prediction interval (see the class notes)."""
        check_is_fitted(self, "forest_")
        X = native_array(_validate_data(self, X, dtype=np.float64, order="C", ensure_all_finite=True,
                                        reset=False))
        n_threads = _thread_count(self.n_jobs)
        prediction: np.ndarray = _limited(n_threads, _native.forest_predict, self.forest_, X)
        if not return_std:
            return prediction
        per_tree: np.ndarray = _limited(n_threads, _native.forest_walk, self.forest_, X, True)
        return prediction, per_tree.std(axis=1)

    def predict_quantiles(self, X: Any, quantiles: Any) -> np.ndarray:
        """Quantiles of the target at the rows X, as a quantile regression forest.

        The conditional distribution at a row is that of the training
        targets, each weighted by how often it shares a leaf with the row:
        in each tree, its times in the tree's sample (times its weight when
        the fit had fractional weights) over the total of the leaf's,
        averaged over the trees.  A quantile q is the least training
        target whose cumulative weight reaches q.  `quantiles` is a number or
        a 1-d sequence of numbers in [0, 1]; the result has one row per row
        of X and one column per quantile (a 1-d array for a single number).
        See the class notes for what an interval between two quantiles means
        and when it is too narrow."""
        check_is_fitted(self, "forest_")
        q = _quantiles_of(quantiles)
        X = native_array(_validate_data(self, X, dtype=np.float64, order="C", ensure_all_finite=True,
                                        reset=False))
        training = getattr(self, "_training_", None)
        if training is None:
            raise ValueError("this model keeps no training rows (it was fitted by an earlier release): "
                             "fit it again to predict quantiles")
        n_threads = _thread_count(self.n_jobs)
        out = _limited(n_threads, _forest_quantiles, self.forest_, training, X, np.atleast_1d(q))
        return out[:, 0] if q.ndim == 0 else out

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
