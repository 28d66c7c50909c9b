"""Ctrl-C stops the forest within about a second: inside the search of one
large node, and in the middle of a prediction of many rows."""
import textwrap

import pytest
from conftest import interrupt_child

CHILD = textwrap.dedent("""
    import numpy as np
    import tovrik_lab
    tovrik_lab.ForestRegressor  # loads scikit-learn now, not inside the call to interrupt
    rng = np.random.default_rng(0)
    SETUP
    print("ready", flush=True)
    try:
        CALL
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("after", tovrik_lab.ForestRegressor(n_estimators=2, random_state=0).fit([[0.0], [1.0]], [0.0, 1.0]).predict([[1.0]])[0],
          flush=True)
""")

CASES = {
    # One tree of depth 1: a single node whose search (and the sort before it)
    # takes seconds.
    "one node": ("X = rng.uniform(size=(3_000_000, 4)); y = rng.normal(size=3_000_000)",
                 "tovrik_lab.ForestRegressor(n_estimators=1, max_depth=1).fit(X, y)"),
    "prediction": ("m = tovrik_lab.ForestRegressor(n_estimators=300, max_depth=12, random_state=0)"
                   ".fit(rng.uniform(size=(2000, 3)), rng.normal(size=2000)); X = rng.uniform(size=(3_000_000, 3))",
                   "m.predict(X)"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_the_forest_promptly(name):
    setup, call = CASES[name]
    interrupt_child(CHILD.replace("SETUP", setup).replace("CALL", call), wait=0.5)
