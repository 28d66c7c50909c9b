"""ForestRegressor(max_bins=...): the approximate binned search."""
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.datasets import make_friedman1  # noqa: E402
from sklearn.metrics import r2_score  # noqa: E402

from tovrik_lab import ForestRegressor, _native  # noqa: E402


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="module")
def data():
    return make_friedman1(n_samples=1500, noise=0.5, random_state=1)


@pytest.mark.parametrize("max_bins", [0, 1, 256, 1000, -3, 2.5, 255.0, True, "255"])
def test_bad_max_bins_raise_value_error_at_fit(data, max_bins):
    X, y = data
    with pytest.raises(ValueError, match=r"max_bins must be None \(the exact search\) or an int in \[2, 255\]"):
        ForestRegressor(n_estimators=2, max_bins=max_bins).fit(X, y)


@pytest.mark.parametrize("max_bins", [2, np.int64(7), 255])
def test_bins_shape_every_tree_and_every_result_follows_the_trees(data, max_bins):
    X, y = data
    params = dict(n_estimators=30, max_depth=6, random_state=3, max_bins=max_bins, oob_score=True)
    one = ForestRegressor(n_jobs=1, **params).fit(X, y)
    two = ForestRegressor(n_jobs=2, **params).fit(X, y)
    assert _native.forest_save(one.forest_) == _native.forest_save(two.forest_)
    assert np.array_equal(bits(one.feature_importances_), bits(two.feature_importances_))
    assert np.array_equal(bits(one.oob_prediction_), bits(two.oob_prediction_))
    exact = ForestRegressor(**{**params, "max_bins": None}).fit(X, y)
    assert _native.forest_save(one.forest_) != _native.forest_save(exact.forest_)
    mean, std = one.predict(X, return_std=True)
    assert np.array_equal(bits(mean), bits(one.predict(X))) and std.shape == (len(y),) and std.max() > 0
    q = one.predict_quantiles(X[:20], [0.1, 0.9])
    assert np.all(q[:, 0] <= q[:, 1])
    copy = pickle.loads(pickle.dumps(one))
    assert np.array_equal(bits(copy.predict(X)), bits(one.predict(X)))


def test_with_a_bin_per_value_the_splits_are_the_exact_ones(data):
    X, y = data
    X = np.round(X * 20.0) / 20.0  # 21 values per feature, so many ties
    # Leaves of 20 rows or more: no two features offer the same partition of
    # a node, which the exact search scores alike to the last bit and the
    # binned one only nearly.
    params = dict(n_estimators=6, max_depth=7, min_samples_leaf=20, random_state=9, max_features=0.5)
    exact = ForestRegressor(**params).fit(X, y)
    binned = ForestRegressor(max_bins=21, **params).fit(X, y)
    assert np.allclose(binned.predict(X), exact.predict(X), rtol=1e-12, atol=1e-12)
    coarse = ForestRegressor(max_bins=8, **params).fit(X, y)
    assert not np.allclose(coarse.predict(X), exact.predict(X), rtol=1e-6)


def test_held_out_r2_is_close_to_the_exact_fit():
    X, y = make_friedman1(n_samples=12000, noise=1.0, random_state=4)
    X_test, y_test = make_friedman1(n_samples=4000, noise=1.0, random_state=5)
    params = dict(n_estimators=40, max_depth=8, min_samples_split=4, random_state=2)
    exact = r2_score(y_test, ForestRegressor(**params).fit(X, y).predict(X_test))
    binned = r2_score(y_test, ForestRegressor(max_bins=255, **params).fit(X, y).predict(X_test))
    coarse = r2_score(y_test, ForestRegressor(max_bins=4, **params).fit(X, y).predict(X_test))
    assert abs(binned - exact) < 0.005
    assert coarse < binned - 0.01  # four bins are visibly coarser: the bins are used


def test_weights_enter_the_binned_fit_as_repeated_rows(data):
    X, y = data
    w = np.random.default_rng(0).integers(0, 3, size=len(y))
    params = dict(n_estimators=5, bootstrap=False, random_state=1, max_bins=255, min_samples_leaf=20,
                  max_features=0.5)
    keep = np.repeat(np.arange(len(y)), w)
    # Quantile bins depend on the row counts; with every value in a bin of
    # its own both tables bin alike.
    Xr = np.round(X * 10.0) / 10.0
    weighted = ForestRegressor(**params).fit(Xr, y, sample_weight=w)
    repeated = ForestRegressor(**params).fit(Xr[keep], y[keep])
    assert np.allclose(weighted.predict(Xr), repeated.predict(Xr), rtol=1e-12, atol=1e-12)


def test_real_weights_are_refused_by_the_binned_search_and_by_the_native_fit(data):
    # A binned histogram holds draws times whole-number weights: real weights
    # must not be dropped silently.
    X, y = data
    w = np.linspace(0.5, 2.0, len(y))
    with pytest.raises(ValueError, match="max_bins takes whole-number sample weights only"):
        ForestRegressor(n_estimators=2, max_bins=64).fit(X, y, sample_weight=w)
    plan = {"x": np.ascontiguousarray(X), "y": y, "n_trees": 2, "max_depth": 3, "min_split": 2, "mtry": 0,
            "seed": 0, "min_leaf": 1, "bootstrap": True, "sample_rows": 0, "weights": None, "real_weights": w,
            "max_bins": 64, "importances": False, "oob": False}
    with pytest.raises(BaseException, match="the binned search takes whole-number weights only"):
        _native.forest_fit(plan)
    ForestRegressor(n_estimators=2, max_bins=64).fit(X, y, sample_weight=np.round(w))  # whole numbers pass
