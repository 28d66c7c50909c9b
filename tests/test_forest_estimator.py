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

# Every check passes; a check that could not (because the trees are defined
# differently from scikit-learn's) would be listed here with its reason.
EXPECTED_FAILED_CHECKS = {}


@parametrize_with_checks([ForestRegressor()],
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


FIT = {"n_trees": 2, "max_depth": 3, "min_split": 2, "mtry": 0, "seed": 0, "importances": False,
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
