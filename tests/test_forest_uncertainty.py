"""How sure tovrik_lab.ForestRegressor is of a prediction: quantiles of the
quantile regression forest and the spread of the trees."""
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.datasets import make_friedman1  # noqa: E402

import tovrik_lab  # noqa: E402
from tovrik_lab import ForestRegressor  # noqa: E402


@pytest.fixture(scope="module")
def friedman():
    X, y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    return X[:400], y[:400], X[400:], y[400:]


def reference_quantiles(model, X_train, y_train, X, quantiles):
    """The quantile regression forest written out row by row and tree by
    tree: each training row weighted, in each tree, by its times in the
    tree's sample (with fractional weights: its draws times its weight)
    over the leaf's total when it shares the leaf of x."""
    native = tovrik_lab._native
    seed, sample_rows = model._training_["seed"], model._training_["sample_rows"]
    n_trees = model.n_estimators
    train_leaves = native.forest_walk(model.forest_, X_train, False)
    real = model._training_["real_weights"]
    counts = native.forest_sample_counts(seed, len(y_train), n_trees, model.bootstrap, sample_rows,
                                         model._training_["weights"])
    if real is not None:
        counts = counts * real
    query = native.forest_walk(model.forest_, X, False)
    out = np.empty((len(X), len(quantiles)))
    for i in range(len(X)):
        w = np.zeros(len(y_train))
        for t in range(n_trees):
            same = train_leaves[:, t] == query[i, t]
            w += counts[t] * same / (counts[t] * same).sum()
        order = np.argsort(y_train, kind="stable")
        cum = np.cumsum(w[order])
        for j, q in enumerate(quantiles):
            k = min(int(np.sum(cum < q * cum[-1])), len(y_train) - 1)
            out[i, j] = y_train[order][k]
    return out


def sample_weights(kind, n):
    g = np.random.default_rng(9)
    if kind == "whole":
        return g.integers(0, 4, size=n)
    if kind == "fractional":  # inverse variances, a tenth of them 0
        return np.where(g.random(n) < 0.1, 0.0, 1.0 / g.uniform(0.3, 2.0, size=n) ** 2)
    return None


@pytest.mark.parametrize("weights", [None, "whole", "fractional"])
@pytest.mark.parametrize("params", [dict(), dict(min_samples_leaf=5, max_samples=0.5), dict(max_depth=3),
                                    dict(bootstrap=False, max_features=0.5)])
def test_quantiles_are_those_of_the_leaf_co_membership_weights(friedman, params, weights):
    X, y, X_new, _ = friedman
    w = sample_weights(weights, len(y))
    model = ForestRegressor(n_estimators=7, random_state=1, **params).fit(X, y, sample_weight=w)
    qs = [0.0, 0.05, 0.5, 0.9, 1.0]
    got = model.predict_quantiles(X_new[:40], qs)
    assert got.shape == (40, 5)
    np.testing.assert_array_equal(got, reference_quantiles(model, X, y, X_new[:40], qs))
    # Quantiles never cross, and the extremes are training targets.
    assert (np.diff(got, axis=1) >= 0).all()
    assert np.isin(got, y).all()
    # A single number gives one value per row.
    np.testing.assert_array_equal(model.predict_quantiles(X_new[:40], 0.9), got[:, 3])


def test_quantiles_of_one_row_leaves_on_the_training_rows_are_their_targets(friedman):
    # Every tree is the same fully grown tree on every row: each training
    # row's leaves hold it alone.
    X, y, _, _ = friedman
    model = ForestRegressor(n_estimators=3, bootstrap=False, max_features=None, random_state=0).fit(X, y)
    got = model.predict_quantiles(X, [0.1, 0.5, 0.9])
    np.testing.assert_array_equal(got, np.repeat(y[:, None], 3, axis=1))


def test_held_out_coverage_is_near_nominal(friedman):
    X, y, X_new, y_new = friedman
    model = ForestRegressor(n_estimators=100, min_samples_leaf=5, random_state=2).fit(X, y)
    lo, hi = model.predict_quantiles(X_new, [0.05, 0.95]).T
    covered = np.mean((y_new >= lo) & (y_new <= hi))
    assert 0.8 <= covered <= 1.0, covered
    # The spread of the trees holds only part of the noise: a narrower
    # interval that covers fewer of the held-out targets.
    mean, std = model.predict(X_new, return_std=True)
    assert np.mean(np.abs(y_new - mean) <= 1.645 * std) < covered
    assert np.mean(2 * 1.645 * std) < np.mean(hi - lo)


def test_return_std_is_the_spread_of_the_trees_each_fitted_alone(friedman):
    X, y, X_new, _ = friedman
    model = ForestRegressor(n_estimators=6, max_depth=6, random_state=4).fit(X, y)
    mean, std = model.predict(X_new, return_std=True)
    np.testing.assert_array_equal(mean, model.predict(X_new))
    # Tree t grown alone (as a shard of one tree) predicts the tree's values.
    native = tovrik_lab._native
    per_tree = []
    for t in range(6):
        plan = {"x": X, "y": y, "first": t, "count": 1, "max_depth": 6, "min_split": 2, "mtry": 10,
                "seed": 4, "min_leaf": 1, "bootstrap": True, "sample_rows": 0, "weights": None,
                "real_weights": None, "max_bins": 0, "shares": False}
        alone, _ = native.forest_fit_trees(plan)
        per_tree.append(native.forest_predict(alone, X_new))
    np.testing.assert_allclose(std, np.std(per_tree, axis=0), rtol=1e-12, atol=1e-15)
    assert (std > 0).any()
    # Trees on every row with every feature, too shallow for ties between
    # features, are one tree: no spread.
    same = ForestRegressor(n_estimators=4, bootstrap=False, max_features=None, max_depth=4,
                           random_state=0).fit(X, y)
    assert (same.predict(X_new, return_std=True)[1] == 0).all()


def test_quantiles_survive_pickling_and_are_refused_for_bad_levels(friedman):
    X, y, X_new, _ = friedman
    model = ForestRegressor(n_estimators=5, random_state=3).fit(X, y)
    want = model.predict_quantiles(X_new, [0.25, 0.75])
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model)).predict_quantiles(X_new, [0.25, 0.75]), want)
    for bad in ([1.5], [-0.1], [[0.5]], [], "half"):
        with pytest.raises(ValueError):
            model.predict_quantiles(X_new, bad)
    with pytest.raises(ValueError, match="features"):
        model.predict_quantiles(X_new[:, :4], [0.5])
