"""The random-forest regressor and r2_score as scripts see them."""
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tovrik
from conftest import bits, f64, internal_failure_of

Forest = tovrik.Forest

TRAIN_X = [[1.0, 4.0, 0.5], [2.0, 3.0, 0.1], [3.0, 2.0, 0.9], [4.0, 1.0, 0.3],
           [5.0, 0.5, 0.7], [6.0, 0.2, 0.2], [7.0, 0.1, 0.8], [8.0, 0.0, 0.4]]
TRAIN_Y = [1.0, 3.0, 2.0, 5.0, 4.0, 6.5, 6.0, 8.0]


def table(rows):
    return [[f64(v) for v in row] for row in rows]


# ---- reference forests -------------------------------------------------------


def test_forests_match_reference_predictions(vectors):
    for case in vectors["forest"]:
        x, y = table(case["x"]), [f64(v) for v in case["y"]]
        forest = Forest.fit(x, y, n_trees=case["n_trees"], max_depth=case["max_depth"],
                            min_split=case["min_split"], mtry=case["mtry"], seed=case["seed"])
        test = table(case["x_test"])
        assert [bits(forest.predict(row)) for row in test] == case["pred_test"]
        train = forest.predict_many(x)
        assert [bits(v) for v in train] == case["pred_train"]
        assert bits(tovrik.r2_score(y, train)) == case["r2_train"]


def test_fits_are_identical_across_processes():
    script = textwrap.dedent("""
        import tovrik, struct
        x = [[float((i * 7) % 11), float((i * 3) % 5), i * 0.1] for i in range(60)]
        y = [((i * 13) % 17) * 0.3 for i in range(60)]
        f = tovrik.Forest.fit(x, y, n_trees=9, max_depth=6, min_split=2, mtry=2, seed=77)
        print([struct.pack('<d', v).hex() for v in f.predict_many(x)])
    """)
    env = dict(os.environ)
    runs = {subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                           text=True, check=True).stdout for _ in range(2)}
    assert len(runs) == 1


# ---- the class ---------------------------------------------------------------


def test_class_surface():
    assert Forest.__module__ == "builtins"
    assert Forest.__qualname__ == "Forest"
    assert Forest.__doc__ == ("A random-forest regressor over CART trees, for predicting `log k_off` (or any\n"
                              "scalar target) from system descriptors.")
    assert Forest.__bases__ == (object,)
    # Exactly three methods: no constructor, no other special method.
    assert sorted(set(vars(Forest)) - {"__module__", "__doc__"}) == ["fit", "predict", "predict_many"]
    assert Forest.fit.__text_signature__ == "(x, y, n_trees=200, max_depth=8, min_split=4, mtry=0, seed=0)"
    assert Forest.fit.__doc__ == ("Fit a forest of `n_trees` bootstrap-resampled CART trees on rows `x` with\n"
                                  "targets `y`. `mtry = 0` considers every feature at each split.")
    assert Forest.predict.__text_signature__ == "($self, x)"
    assert Forest.predict.__doc__ == "Predict the target for one descriptor row."
    assert Forest.predict_many.__text_signature__ == "($self, x)"
    assert Forest.predict_many.__doc__ == "Predict the target for many descriptor rows."
    assert tovrik.r2_score.__text_signature__ == "(y_true, y_pred)"
    assert tovrik.r2_score.__doc__ == "Coefficient of determination of a prediction against the truth."


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"x": 1})])
def test_calling_the_class_is_refused(args, kwargs):
    with pytest.raises(TypeError) as e:
        Forest(*args, **kwargs)
    assert str(e.value) == "cannot create 'Forest' instances"


def test_representation_comparison_and_hashing_are_pythons_defaults():
    f = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=2, seed=1)
    g = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=2, seed=1)
    assert repr(f) == object.__repr__(f) and str(f) == repr(f)
    assert re.fullmatch(r"<builtins\.Forest object at 0x[0-9a-f]+>", repr(f))
    assert f == f and f != g  # by identity, though they predict alike
    assert hash(f) == object.__hash__(f)


def test_fit_is_static_and_leaves_an_instance_alone():
    f = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=5, seed=1)
    before = f.predict(TRAIN_X[2])
    g = f.fit([[1.0], [2.0]], [10.0, 10.0], n_trees=2)
    assert type(g) is Forest and g is not f
    assert g.predict([1.5]) == 10.0
    assert f.predict(TRAIN_X[2]) == before


def test_a_foreign_receiver_is_refused():
    f = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=2)
    with pytest.raises(TypeError):
        Forest.predict(5, [1.0])
    with pytest.raises(TypeError):
        Forest.predict_many("not a forest", [[1.0]])
    assert f.predict(TRAIN_X[0]) == f.predict(TRAIN_X[0])


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Forest.fit(), TypeError, "Forest.fit() missing 2 required positional arguments: 'x' and 'y'"),
    (lambda: Forest.fit([[1.0]]), TypeError, "Forest.fit() missing 1 required positional argument: 'y'"),
    (lambda: Forest.fit([[1.0]], [1.0], 1, 2, 3, 4, 5, 6), TypeError,
     "Forest.fit() takes from 2 to 7 positional arguments but 8 were given"),
    (lambda: Forest.fit([[1.0]], [1.0], 3, n_trees=3), TypeError,
     "Forest.fit() got multiple values for argument 'n_trees'"),
    (lambda: Forest.fit([[1.0]], [1.0], trees=3), TypeError,
     "Forest.fit() got an unexpected keyword argument 'trees'"),
    (lambda: Forest.fit([[1.0]], [1.0], n_trees=-1), OverflowError, None),
    (lambda: Forest.fit([[1.0]], [1.0], seed=-1), OverflowError, None),
    (lambda: Forest.fit([[1.0]], [1.0], seed=2 ** 64), OverflowError, None),
    (lambda: Forest.fit([[1.0]], [1.0], max_depth=2.0), TypeError, "argument 'max_depth': "),
    (lambda: Forest.fit("abc", [1.0]), TypeError, "argument 'x': "),
    (lambda: Forest.fit([[1.0], 5], [1.0]), TypeError,
     "argument 'x': 'int' object is not an instance of 'Sequence'"),
    (lambda: Forest.fit([[1.0]], None), TypeError, "argument 'y': 'None' is not an instance of 'Sequence'"),
    (lambda: Forest.fit([["a"]], [1.0]), TypeError, "argument 'x': "),
    (lambda: Forest.fit(5, None), TypeError, "argument 'x': 'int' object is not an instance of 'Sequence'"),
])
def test_fit_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value).startswith(message)
    if exc is OverflowError:
        assert "argument" not in str(e.value)


@pytest.mark.parametrize("call, message", [
    (lambda f: f.predict(), "Forest.predict() missing 1 required positional argument: 'x'"),
    (lambda f: f.predict([1.0], [2.0]), "Forest.predict() takes 1 positional arguments but 2 were given"),
    (lambda f: f.predict(row=[1.0]), "Forest.predict() got an unexpected keyword argument 'row'"),
    (lambda f: f.predict(None), "argument 'x': 'None' is not an instance of 'Sequence'"),
    (lambda f: f.predict_many(), "Forest.predict_many() missing 1 required positional argument: 'x'"),
    (lambda f: f.predict_many([[1.0], 2.0]), "argument 'x': 'float' object is not an instance of 'Sequence'"),
    (lambda f: f.predict_many("12"), "argument 'x': "),
])
def test_prediction_argument_errors(call, message):
    f = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=3)
    with pytest.raises(TypeError) as e:
        call(f)
    assert str(e.value).startswith(message)


def test_keyword_and_sequence_kinds_are_accepted():
    a = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=4, max_depth=3, min_split=2, mtry=1, seed=True)
    b = Forest.fit(x=tuple(tuple(r) for r in TRAIN_X), y=tuple(TRAIN_Y), seed=1, mtry=1, min_split=2,
                   max_depth=3, n_trees=4)
    rows = [TRAIN_X[0], (0, 0, 0), range(3)]
    assert a.predict_many(rows) == b.predict_many(x=rows)
    assert a.predict(x=TRAIN_X[1]) == b.predict(TRAIN_X[1])


# ---- behaviour at the edges ----------------------------------------------------


def test_constant_targets_predict_exactly():
    f = Forest.fit([[1.0, 2.0], [2.0, 1.0], [3.0, 0.0]], [2.5, 2.5, 2.5], n_trees=3)
    for row in ([0.0, 0.0], [9.0, -1.0], [2.0, 1.0]):
        assert f.predict(row) == 2.5
        assert f.predict(row) == f.predict(row)


def test_no_trees_and_no_rows():
    none = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=0)
    assert bits(none.predict([])) == bits(0.0)
    assert none.predict_many([[], [1.0]]) == [0.0, 0.0]
    empty = Forest.fit([], [])
    assert math.isnan(empty.predict([1.0, 2.0]))
    with pytest.raises(BaseException) as e:
        Forest.fit([], [], min_split=0)
    assert "no rows" in internal_failure_of(e)


def test_parameters_that_do_not_change_the_forest():
    base = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=6, min_split=2, seed=5)
    same = [Forest.fit(TRAIN_X, TRAIN_Y, n_trees=6, min_split=2, seed=5, mtry=3),
            Forest.fit(TRAIN_X, TRAIN_Y, n_trees=6, min_split=2, seed=5, mtry=50),
            Forest.fit(TRAIN_X, TRAIN_Y + [99.0, -4.0], n_trees=6, min_split=2, seed=5)]
    want = [bits(v) for v in base.predict_many(TRAIN_X)]
    for f in same:
        assert [bits(v) for v in f.predict_many(TRAIN_X)] == want
    other = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=6, min_split=2, seed=6)
    assert [bits(v) for v in other.predict_many(TRAIN_X)] != want


def test_predict_many_is_predict_row_by_row():
    f = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=11, max_depth=4, min_split=2, seed=3)
    rows = [[i * 0.37, 4.0 - i * 0.21, (i % 5) * 0.2] for i in range(600)]
    assert f.predict_many(rows) == [f.predict(r) for r in rows]
    assert f.predict_many([]) == []


@pytest.mark.parametrize("x, y, kwargs, text", [
    ([[1.0], [float("nan")], [3.0]], [1.0, 2.0, 3.0], {"min_split": 2}, "NaN"),
    ([[1.0, 2.0], [2.0], [3.0, 1.0]], [1.0, 2.0, 3.0], {"min_split": 2}, "row 1 has 1 features"),
    ([[1.0], [2.0], [3.0]], [1.0], {}, "no target"),
])
def test_engine_failures_are_internal_failures(x, y, kwargs, text):
    with pytest.raises(BaseException) as e:
        Forest.fit(x, y, n_trees=8, **kwargs)
    assert text in internal_failure_of(e)
    assert Forest.fit(TRAIN_X, TRAIN_Y, n_trees=1).predict(TRAIN_X[0]) == \
        Forest.fit(TRAIN_X, TRAIN_Y, n_trees=1).predict(TRAIN_X[0])


@pytest.mark.parametrize("x, y, kwargs, row, expected", [
    # The one tree's bootstrap sample never draws row 2, which has no target.
    ([[1.0], [2.0], [3.0]], [1.0, 2.0], {"n_trees": 1, "seed": 2}, [1.0], 1.6666666666666667),
    # No node is searched, so no feature of the short row is read.
    ([[1.0, 2.0], [3.0]], [1.0, 2.0], {"n_trees": 2, "max_depth": 0}, [1.0, 1.0], 1.75),
])
def test_a_table_is_read_only_where_the_fit_needs_it(x, y, kwargs, row, expected):
    assert Forest.fit(x, y, **kwargs).predict(row) == expected


def test_a_short_row_fails_predict_many_whole():
    f = Forest.fit(TRAIN_X, TRAIN_Y, n_trees=5, min_split=2)
    with pytest.raises(BaseException) as e:
        f.predict_many([TRAIN_X[0], []])
    assert "features" in internal_failure_of(e)
    assert len(f.predict_many([TRAIN_X[0]])) == 1


@pytest.mark.parametrize("n_trees", [10 ** 10, 2 ** 63])
def test_an_enormous_forest_fails_in_order(n_trees):
    with pytest.raises(BaseException) as e:
        Forest.fit([[1.0]], [1.0], n_trees=n_trees)
    assert "cannot hold" in internal_failure_of(e)
    assert Forest.fit([[1.0]], [1.0], n_trees=2).predict([0.0]) == 1.0


# ---- r2_score ------------------------------------------------------------------


@pytest.mark.parametrize("y_true, y_pred, want", [
    ([1, 2, 3], [1, 2, 4], 0.5),
    ([], [], 1.0),
    ([2.5, 2.5], [2.5, 2.5], 1.0),
    ([2.5, 2.5], [2.5, 3.0], 0.0),
    ([1, 2, 3], [], 1.0),
    ((1.0, 2.0, 3.0), range(1, 4), 1.0),
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 42.0], 1.0),
])
def test_r2_score_cases(y_true, y_pred, want):
    assert tovrik.r2_score(y_true, y_pred) == want
    assert tovrik.r2_score(y_pred=y_pred, y_true=y_true) == want


def test_r2_score_rounding_and_nan():
    assert math.isnan(tovrik.r2_score([1.0, float("nan")], [1.0, 1.0]))
    assert tovrik.r2_score([0.1, 0.1, 0.1], [0.2, 0.1, 0.1]) < -1e20  # tiny non-zero ss_tot


@pytest.mark.parametrize("call, message", [
    (lambda: tovrik.r2_score([1.0]), "r2_score() missing 1 required positional argument: 'y_pred'"),
    (lambda: tovrik.r2_score([1.0], [1.0], [1.0]), "r2_score() takes 2 positional arguments but 3 were given"),
    (lambda: tovrik.r2_score(5, []), "argument 'y_true': 'int' object is not an instance of 'Sequence'"),
    (lambda: tovrik.r2_score(None, []), "argument 'y_true': 'None' is not an instance of 'Sequence'"),
    (lambda: tovrik.r2_score([1.0], "123"), "argument 'y_pred': "),
    (lambda: tovrik.r2_score([1.0], [None]), "argument 'y_pred': "),
])
def test_r2_score_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(message)
