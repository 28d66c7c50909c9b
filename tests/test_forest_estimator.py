"""tovrik_lab.ForestRegressor as scikit-learn users use it."""
import copy
import pickle
import re

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.datasets import make_friedman1  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import tovrik  # noqa: E402
import tovrik_lab  # noqa: E402
from tovrik_lab import ForestRegressor  # noqa: E402

# Every check passes but those listed here with their reason (the trees are
# defined differently from scikit-learn's).
EXPECTED_FAILED_CHECKS = {
    "check_sample_weight_equivalence_on_dense_data": (
        "a whole-number weight repeats a row within each tree's bootstrap sample, while the repeated "
        "table is sampled from more rows: the forests differ (without bootstrap they are the same, "
        "test_whole_number_weights_without_bootstrap_are_repeated_rows)"),
}


@parametrize_with_checks([ForestRegressor(), ForestRegressor(max_bins=32)],
                         expected_failed_checks=lambda est: EXPECTED_FAILED_CHECKS)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def data():
    X, y = make_friedman1(n_samples=400, noise=0.5, random_state=0)
    return X, y


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("params, mtry", [
    (dict(max_features=None), 0),
    (dict(max_features=1.0), 10),
    (dict(max_features=3), 3),
    (dict(max_features=0.45), 4),
    (dict(max_features="sqrt"), 3),
    (dict(max_features="log2"), 3),
])
def test_predictions_are_tovrik_forests_bit_for_bit(data, params, mtry):
    X, y = data
    model = ForestRegressor(n_estimators=15, max_depth=6, min_samples_split=3, random_state=11, **params)
    model.fit(X, y)
    forest = tovrik.Forest.fit(X.tolist(), y.tolist(), n_trees=15, max_depth=6, min_split=3, mtry=mtry, seed=11)
    want = bits(forest.predict_many(X.tolist()))
    assert (bits(model.predict(X)) == want).all()
    assert (bits(model.to_forest().predict_many(X.tolist())) == want).all()
    # Other dtypes and orders are converted once and predict the same.
    assert (bits(model.predict(np.asfortranarray(X))) == want).all()
    assert (bits(model.predict(X.astype(np.float32).astype(np.float64))) ==
            bits(forest.predict_many(X.astype(np.float32).astype(np.float64).tolist()))).all()
    assert (bits(model.predict(X.tolist())) == want).all()


def test_unlimited_depth_maps_to_the_largest_depth(data):
    X, y = data
    model = ForestRegressor(n_estimators=4, random_state=2).fit(X, y)
    forest = tovrik.Forest.fit(X.tolist(), y.tolist(), n_trees=4, max_depth=2 ** 64 - 1, min_split=2, seed=2)
    assert (bits(model.predict(X)) == bits(forest.predict_many(X.tolist()))).all()


def test_random_state_none_draws_a_fresh_seed(data):
    X, y = data
    a = ForestRegressor(n_estimators=5).fit(X, y).predict(X)
    b = ForestRegressor(n_estimators=5).fit(X, y).predict(X)
    assert not np.array_equal(a, b)
    rs = np.random.RandomState(3)
    assert ForestRegressor(n_estimators=3, random_state=rs).fit(X, y).predict(X).shape == (400,)


def test_same_bits_on_one_thread_and_on_all(data):
    X, y = data
    one = ForestRegressor(n_estimators=25, random_state=5, n_jobs=1, oob_score=True).fit(X, y)
    every = ForestRegressor(n_estimators=25, random_state=5, n_jobs=-1, oob_score=True).fit(X, y)
    assert (bits(one.predict(X)) == bits(every.predict(X))).all()
    assert (bits(one.feature_importances_) == bits(every.feature_importances_)).all()
    assert (bits(one.oob_prediction_) == bits(every.oob_prediction_)).all()


def test_fitted_attributes(data):
    X, y = data
    model = ForestRegressor(n_estimators=40, max_depth=8, random_state=1, oob_score=True).fit(X, y)
    assert model.n_features_in_ == 10
    imp = model.feature_importances_
    assert imp.shape == (10,) and abs(imp.sum() - 1.0) < 1e-12 and (imp >= 0).all()
    assert set(np.argsort(imp)[-4:]) <= {0, 1, 2, 3, 4}  # make_friedman1's informative features
    assert model.oob_prediction_.shape == (400,)
    assert 0.5 < model.oob_score_ < 1.0
    assert not hasattr(ForestRegressor().fit(X, y), "oob_score_")


def test_dataframes_and_feature_names(data):
    pd = pytest.importorskip("pandas")
    X, y = data
    cols = [f"d{i}" for i in range(10)]
    frame = pd.DataFrame(X, columns=cols)
    model = ForestRegressor(n_estimators=5, random_state=0).fit(frame, pd.Series(y))
    assert list(model.feature_names_in_) == cols
    assert (model.predict(frame) == ForestRegressor(n_estimators=5, random_state=0).fit(X, y).predict(X)).all()
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame[cols[::-1]])


@pytest.mark.parametrize("fit_args, predict_x, message", [
    (lambda X, y: (X, y[:-1]), None, "inconsistent numbers of samples"),
    (lambda X, y: ([[1.0, 2.0], [3.0]], [1.0, 2.0]), None, "inhomogeneous"),
    (lambda X, y: (np.where(np.arange(X.size).reshape(X.shape) == 7, np.nan, X), y), None, "NaN"),
    (lambda X, y: (np.where(np.arange(X.size).reshape(X.shape) == 7, np.inf, X), y), None, "infinity"),
    (lambda X, y: (X, np.where(np.arange(y.size) == 3, np.nan, y)), None, "NaN"),
    (lambda X, y: (X, y), lambda X: X[:, :9], "9 features"),
    (lambda X, y: (X, y), lambda X: np.where(np.arange(X.size).reshape(X.shape) == 3, np.nan, X), "NaN"),
    (lambda X, y: (X, y), lambda X: X[0], "2D array"),
])
def test_bad_tables_raise_value_error(data, fit_args, predict_x, message):
    X, y = data
    model = ForestRegressor(n_estimators=3, random_state=0)
    if predict_x is None:
        with pytest.raises(ValueError, match=message):
            model.fit(*fit_args(X, y))
    else:
        model.fit(*fit_args(X, y))
        with pytest.raises(ValueError, match=message):
            model.predict(predict_x(X))


@pytest.mark.parametrize("params", [
    dict(n_estimators=0), dict(max_depth=-1), dict(min_samples_split=1.5), dict(max_features="half"),
    dict(max_features=0.0), dict(max_features=0), dict(random_state=-1), dict(n_jobs=0),
])
def test_bad_parameters_raise_value_error_at_fit(data, params):
    X, y = data
    with pytest.raises(ValueError):
        ForestRegressor(**params).fit(X, y)


def test_kept_and_moved_by_value(data, tmp_path):
    X, y = data
    model = ForestRegressor(n_estimators=8, max_depth=5, random_state=3).fit(X, y)
    want = bits(model.predict(X))
    joblib = pytest.importorskip("joblib")
    joblib.dump(model, tmp_path / "m.joblib")
    for other in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model), joblib.load(tmp_path / "m.joblib")):
        assert (bits(other.predict(X)) == want).all()
    fresh = clone(model)
    assert fresh.get_params() == model.get_params() and not hasattr(fresh, "forest_")


def test_the_fitted_forest_is_a_tovrik_forest(data):
    X, y = data
    model = ForestRegressor(n_estimators=6, max_depth=5, random_state=4).fit(X, y)
    assert type(model.forest_) is tovrik.Forest and model.to_forest() is model.forest_
    assert (bits(model.forest_.predict_many(X.tolist())) == bits(model.predict(X))).all()
    # An estimator pickled while its forest sat in a holder of its own loads
    # with a tovrik.Forest of the same trees.
    payload = tovrik_lab._native.forest_save(model.forest_)

    class Holder:
        def __reduce__(self):
            return (tovrik_lab.forest._NativeForest.from_bytes, (payload,))

    older = copy.copy(model)
    older.forest_ = Holder()
    loaded = pickle.loads(pickle.dumps(older))
    assert type(loaded.forest_) is tovrik.Forest
    assert (bits(loaded.predict(X)) == bits(model.predict(X))).all()


@pytest.mark.parametrize("call, exc, text", [
    (lambda n, X, y: n.forest_fit({"x": y.copy(), "y": y, **FIT}), ValueError, "x is a 2-d array"),
    (lambda n, X, y: n.forest_fit({"x": X, "y": y[:-1], **FIT}), ValueError, "y holds one target per row of x"),
    (lambda n, X, y: n.forest_fit({"x": X, "y": y, **FIT, "n_trees": -1}), OverflowError, "key 'n_trees'"),
    (lambda n, X, y: n.forest_fit({"x": X.astype(np.float32), "y": y, **FIT}), TypeError,
     "argument 'plan': key 'x': expected an array of typestr '<f8', got '<f4'"),
    (lambda n, X, y: n.forest_predict(X, X), TypeError,
     "argument 'forest': 'ndarray' object is not an instance of 'Forest'"),
    (lambda n, X, y: n.forest_load(b"abc"), ValueError, "not a loadable forest"),
])
def test_the_native_fit_checks_its_plan_and_its_forests(data, call, exc, text):
    X, y = data
    with pytest.raises(exc, match=re.escape(text)):
        call(tovrik_lab._native, X, y)


FIT = {"n_trees": 2, "max_depth": 3, "min_split": 2, "mtry": 0, "seed": 0, "min_leaf": 1, "bootstrap": True,
       "sample_rows": 0, "weights": None, "real_weights": None, "max_bins": 0, "importances": False,
       "oob": False}


def test_pipeline_grid_search_and_cross_validation(data):
    X, y = data
    pipe = make_pipeline(StandardScaler(), ForestRegressor(n_estimators=10, random_state=0))
    grid = GridSearchCV(pipe, {"forestregressor__max_depth": [2, 6], "forestregressor__max_features": [0.5, None]},
                        cv=3)
    grid.fit(X, y)
    assert grid.best_params_["forestregressor__max_depth"] == 6
    stored = pickle.loads(pickle.dumps(grid))
    assert (bits(stored.predict(X)) == bits(grid.predict(X))).all()
    model = ForestRegressor(n_estimators=10, max_depth=6, random_state=0)
    serial = cross_val_score(model, X, y, cv=3)
    parallel = cross_val_score(model, X, y, cv=3, n_jobs=2)  # joblib's process workers
    assert (bits(serial) == bits(parallel)).all()
    assert serial.mean() > 0.6


def test_in_the_package_namespace():
    assert "ForestRegressor" in tovrik_lab.__all__
    assert tovrik_lab.ForestRegressor is ForestRegressor


# ---- the parameters that shape trees ---------------------------------------------------

@pytest.mark.parametrize("params", [
    dict(max_depth=0), dict(min_samples_leaf=0), dict(min_samples_leaf=1.0), dict(min_samples_leaf=0.0),
    dict(min_samples_leaf="1"), dict(max_samples=0), dict(max_samples=401), dict(max_samples=0.0),
    dict(max_samples=1.5), dict(max_samples="all"), dict(bootstrap=False, max_samples=10),
    dict(bootstrap=False, oob_score=True), dict(bootstrap="yes"),
])
def test_tree_shaping_parameters_are_validated_as_scikit_learn_does(data, params):
    X, y = data  # 400 rows
    with pytest.raises(ValueError):
        ForestRegressor(n_estimators=2, **params).fit(X, y)


@pytest.mark.parametrize("same", [dict(min_samples_leaf=1), dict(max_samples=400), dict(max_samples=1.0),
                                  dict(bootstrap=True, max_samples=None)])
def test_default_values_of_the_new_parameters_give_the_default_trees(data, same):
    X, y = data
    plain = ForestRegressor(n_estimators=6, max_depth=7, random_state=5).fit(X, y)
    other = ForestRegressor(n_estimators=6, max_depth=7, random_state=5, **same).fit(X, y)
    payload = tovrik_lab._native.forest_save
    assert payload(other.forest_) == payload(plain.forest_)


@pytest.mark.parametrize("params, no_ties", [
    (dict(max_depth=None), False), (dict(max_depth=4), False), (dict(min_samples_split=9, min_samples_leaf=2), False),
    (dict(min_samples_leaf=5), True), (dict(min_samples_leaf=0.03), True), (dict(max_depth=5, min_samples_leaf=6), True),
])
def test_without_bootstrap_and_with_every_feature_the_trees_are_scikit_learns(params, no_ties):
    # Every tree sees every row and examines every feature: each is the exact
    # CART tree scikit-learn grows, to round-off.  They partition the
    # training rows alike; at a small node several features can cut its rows
    # alike (a tie broken by each forest's own draws), which tells the trees
    # apart only on new rows, so those are compared where leaves are large.
    from sklearn.ensemble import RandomForestRegressor

    X, y = make_friedman1(n_samples=300, noise=1.0, random_state=7)
    ours = ForestRegressor(n_estimators=3, bootstrap=False, max_features=None, random_state=0, **params).fit(X, y)
    theirs = RandomForestRegressor(n_estimators=3, bootstrap=False, max_features=None, random_state=0,
                                   **params).fit(X, y)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-12, atol=1e-12)
    if no_ties:
        X_new, _ = make_friedman1(n_samples=500, random_state=8)
        np.testing.assert_allclose(ours.predict(X_new), theirs.predict(X_new), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("min_samples_leaf, fewest", [(4, 4), (0.02, 8)])
@pytest.mark.parametrize("max_samples, drawn", [(None, 400), (150, 150), (0.3, 120)])
def test_leaves_hold_their_fewest_rows_of_samples_of_the_asked_size(data, min_samples_leaf, fewest,
                                                                    max_samples, drawn):
    X, y = data
    model = ForestRegressor(n_estimators=5, min_samples_leaf=min_samples_leaf, max_samples=max_samples,
                            random_state=9).fit(X, y)
    native = tovrik_lab._native
    leaves = native.forest_walk(model.forest_, X, False)
    counts = native.forest_sample_counts(model._training_["seed"], 400, 5, True,
                                         model._training_["sample_rows"], None)
    assert (counts.sum(axis=1) == drawn).all()
    for t in range(5):
        held = np.bincount(leaves[:, t], weights=counts[t])
        assert held[held > 0].min() >= fewest
    # The leaves are the means of their rows of the sample.
    values = native.forest_walk(model.forest_, X, True)
    t = 0
    for leaf in np.unique(leaves[counts[t] > 0, t]):
        in_leaf = (leaves[:, t] == leaf)
        w = counts[t] * in_leaf
        np.testing.assert_allclose(values[in_leaf, t], (w * y).sum() / w.sum(), rtol=1e-13)


def test_without_bootstrap_every_tree_holds_every_row_once(data):
    X, y = data
    counts = tovrik_lab._native.forest_sample_counts(3, 400, 4, False, 0, None)
    assert (counts == 1).all()
    model = ForestRegressor(n_estimators=4, bootstrap=False, max_features=3, max_depth=4, random_state=3).fit(X, y)
    one = ForestRegressor(n_estimators=4, bootstrap=False, max_features=None, max_depth=4, random_state=3).fit(X, y)
    # Shallow trees that examine every feature of every row are all one tree.
    values = tovrik_lab._native.forest_walk(one.forest_, X, True)
    assert (values == values[:, :1]).all()
    assert not (tovrik_lab._native.forest_walk(model.forest_, X, True) == values).all()


# ---- sample weights --------------------------------------------------------------------

def weights_for(n, seed=0):
    return np.random.default_rng(seed).integers(0, 4, size=n)


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
def test_unit_weights_are_the_unweighted_fit_bit_for_bit(data):
    X, y = data
    save = tovrik_lab._native.forest_save
    plain = ForestRegressor(n_estimators=5, max_depth=8, random_state=2, oob_score=True).fit(X, y)
    unit = ForestRegressor(n_estimators=5, max_depth=8, random_state=2, oob_score=True)
    unit.fit(X, y, sample_weight=np.ones(len(y)))
    assert save(unit.forest_) == save(plain.forest_)
    assert (bits(unit.oob_prediction_) == bits(plain.oob_prediction_)).all()
    # Passed to the native fit as weights, ones still grow the same trees.
    plan = {"x": X, "y": y, **FIT, "n_trees": 5, "max_depth": 8, "mtry": 10, "seed": 2,
            "weights": np.ones(len(y), dtype=np.uint32)}
    assert save(tovrik_lab._native.forest_fit(plan)[0]) == save(plain.forest_)


@pytest.mark.parametrize("params", [dict(), dict(max_features=0.4, min_samples_leaf=3), dict(max_depth=3)])
def test_whole_number_weights_without_bootstrap_are_repeated_rows(data, params):
    # A row of weight k enters every tree's row list k times in its place:
    # the tree of the table with that row written k times over (weight 0
    # drops it), bit for bit, and so are its quantiles (at levels that no
    # cumulative weight meets exactly, where the order of the additions
    # could round either way).
    X, y = data
    w = weights_for(len(y))
    weighted = ForestRegressor(n_estimators=4, bootstrap=False, random_state=6, **params)
    weighted.fit(X, y, sample_weight=w)
    repeated = ForestRegressor(n_estimators=4, bootstrap=False, random_state=6, **params)
    repeated.fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    save = tovrik_lab._native.forest_save
    assert save(weighted.forest_) == save(repeated.forest_)
    np.testing.assert_array_equal(weighted.predict_quantiles(X[:50], [0.23, 0.77]),
                                  repeated.predict_quantiles(X[:50], [0.23, 0.77]))


def test_weighted_trees_are_scikit_learns(data):
    from sklearn.ensemble import RandomForestRegressor

    X, y = make_friedman1(n_samples=300, noise=1.0, random_state=7)
    w = weights_for(300, 1)
    ours = ForestRegressor(n_estimators=2, bootstrap=False, max_features=None, max_depth=5, random_state=0)
    theirs = RandomForestRegressor(n_estimators=2, bootstrap=False, max_features=None, max_depth=5, random_state=0)
    ours.fit(X, y, sample_weight=w)
    theirs.fit(X, y, sample_weight=w)
    # On the rows of positive weight: where several features cut those alike,
    # rows of weight 0 may fall on either side.
    held = w > 0
    np.testing.assert_allclose(ours.predict(X[held]), theirs.predict(X[held]), rtol=1e-12)


@pytest.mark.parametrize("fractional", [False, True])
def test_weights_change_a_bootstrap_fit_and_its_out_of_bag_rows(data, fractional):
    X, y = data
    w = weights_for(len(y), 2) * (0.37 if fractional else 1)
    model = ForestRegressor(n_estimators=30, random_state=1, oob_score=True).fit(X, y, sample_weight=w)
    plain = ForestRegressor(n_estimators=30, random_state=1, oob_score=True).fit(X, y)
    assert not np.array_equal(model.predict(X), plain.predict(X))
    # A row of weight 0 never enters a tree: every tree has it out of bag.
    dropped = w == 0
    values = tovrik_lab._native.forest_walk(model.forest_, X, True)
    np.testing.assert_allclose(model.oob_prediction_[dropped], values[dropped].mean(axis=1), rtol=1e-12)


def with_row(n, row, value, fill=1.0):
    w = np.full(n, fill)
    w[row] = value
    return w


@pytest.mark.parametrize("weights, message", [
    (lambda n: with_row(n, 3, -0.5), "at least 0: row 3 holds -0.5"),
    (lambda n: -np.ones(n), "at least 0: row 0 holds -1.0"),
    (lambda n: np.zeros(n), "at least one positive weight"),
    (lambda n: with_row(n, 7, np.nan, 0.25), "finite numbers: row 7 holds nan"),
    (lambda n: with_row(n, 2, np.inf, 0.25), "finite numbers: row 2 holds inf"),
    (lambda n: with_row(n, 1, 1e-300, 1e10), "span more than a factor 2\\*\\*1000"),
    (lambda n: np.ones(n - 1), "inconsistent numbers of samples|shape"),
])
def test_bad_sample_weights_raise_value_error(data, weights, message):
    X, y = data
    with pytest.raises(ValueError, match=message):
        ForestRegressor(n_estimators=2).fit(X, y, sample_weight=weights(len(y)))


@pytest.mark.parametrize("weights", [lambda n: np.full(n, 2.5), lambda n: np.full(n, 2.0 ** 32),
                                     lambda n: with_row(n, 0, 1e-200)])
def test_fractional_and_huge_weights_fit_with_real_weights(data, weights):
    X, y = data
    model = ForestRegressor(n_estimators=3, random_state=0).fit(X, y, sample_weight=weights(len(y)))
    assert model._training_["weights"] is None and model._training_["real_weights"] is not None
    assert np.isfinite(model.predict(X)).all()


def test_whole_number_weights_given_as_floats_take_the_whole_number_path(data):
    X, y = data
    w = weights_for(len(y), 4)
    model = ForestRegressor(n_estimators=4, random_state=3, min_samples_leaf=2).fit(X, y, sample_weight=w * 1.0)
    plan = {"x": X, "y": y, **FIT, "n_trees": 4, "max_depth": 2 ** 64 - 1, "min_split": 2, "min_leaf": 2,
            "mtry": 10, "seed": 3, "weights": w.astype(np.uint32)}
    save = tovrik_lab._native.forest_save
    assert save(model.forest_) == save(tovrik_lab._native.forest_fit(plan)[0])


def inverse_variances(n, seed, zeros=False):
    g = np.random.default_rng(seed)
    w = 1.0 / g.uniform(0.2, 2.0, size=n) ** 2
    if zeros:
        w[g.random(n) < 0.2] = 0.0
    return w


@pytest.mark.parametrize("params, large_nodes", [
    (dict(max_depth=5), False), (dict(max_depth=None, min_samples_leaf=4), False),
    (dict(max_depth=4, min_samples_split=30), True), (dict(max_depth=3, min_samples_leaf=5), True)])
def test_fractional_weighted_trees_are_scikit_learns(params, large_nodes):
    # Without bootstrap and with every feature, on continuous data, the
    # weighted trees are scikit-learn's: the same predictions on the
    # training rows up to the rounding of the leaf means, and one tree's
    # impurity importances where every node is large.  (Small nodes that two
    # features cut alike tie in gain; each fit breaks the tie its own way,
    # which moves rows between the training rows, and the credit for the
    # gain, to another feature.)
    from sklearn.ensemble import RandomForestRegressor

    X, y = make_friedman1(n_samples=400, noise=1.0, random_state=11)
    w = inverse_variances(len(y), 2)
    ours = ForestRegressor(n_estimators=1, bootstrap=False, max_features=None, random_state=0, **params)
    theirs = RandomForestRegressor(n_estimators=1, bootstrap=False, max_features=None, random_state=0, **params)
    ours.fit(X, y, sample_weight=w)
    theirs.fit(X, y, sample_weight=w)
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-11)
    if large_nodes:
        np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, rtol=1e-9, atol=1e-15)
    # The weights matter: unweighted, the trees are other trees.
    plain = ForestRegressor(n_estimators=1, bootstrap=False, max_features=None, random_state=0, **params)
    assert not np.allclose(plain.fit(X, y).predict(X), ours.predict(X))


def test_weights_scaled_by_a_constant_grow_the_same_splits(data):
    # Scaled by a power of two the weights grow the same trees bit for bit
    # (the fit scales them by one itself); scaled by 3.7 the same splits,
    # with leaf means equal up to rounding.  A weight of 2.0 against 2.5
    # changes the trees.
    X, y = data
    w = inverse_variances(len(y), 3, zeros=True)
    fit = lambda weights: ForestRegressor(n_estimators=6, random_state=8).fit(X, y, sample_weight=weights)  # noqa: E731
    base = fit(w)
    save = tovrik_lab._native.forest_save
    assert save(fit(w * 1024.0).forest_) == save(base.forest_)
    scaled = fit(w * 3.7)
    walk = tovrik_lab._native.forest_walk
    np.testing.assert_array_equal(walk(scaled.forest_, X, False), walk(base.forest_, X, False))
    np.testing.assert_allclose(walk(scaled.forest_, X, True), walk(base.forest_, X, True), rtol=1e-12)
    np.testing.assert_allclose(scaled.feature_importances_, base.feature_importances_, rtol=1e-9)
    two, two_and_a_half = w.copy(), w.copy()
    two[::5], two_and_a_half[::5] = 2.0, 2.5
    assert save(fit(two).forest_) != save(fit(two_and_a_half).forest_)


@pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")
@pytest.mark.parametrize("fractional", [False, True])
def test_trees_that_draw_only_rows_of_weight_zero_predict_no_nan(data, fractional):
    # Three rows of positive weight among 400, two draws per tree: most
    # trees draw only rows of weight 0, and grow from every row instead of
    # averaging nothing.
    X, y = data
    w = np.zeros(len(y))
    w[[10, 200, 333]] = [1.5, 0.25, 3.0] if fractional else [1, 2, 3]
    model = ForestRegressor(n_estimators=25, max_samples=2, random_state=4, oob_score=True)
    model.fit(X, y, sample_weight=w)
    values = tovrik_lab._native.forest_walk(model.forest_, X, True)
    assert np.isfinite(values).all()
    assert np.isfinite(model.predict_quantiles(X[:20], [0.1, 0.9])).all()
    # A tree that drew a row of positive weight holds that row alone; one
    # that did not holds all three, each alone in its leaf.
    # (A weighted mean of one row is its target up to rounding.)
    held = [10, 200, 333]
    assert np.isclose(values[:, :, None], y[held], rtol=1e-15, atol=0).any(axis=2).all()
    every_row = np.isclose(values[held], y[held][:, None], rtol=1e-15, atol=0).all(axis=0)
    assert every_row.sum() >= 10
    assert np.isfinite(np.delete(model.oob_prediction_, held)).all()
