"""Pickling of ``tovrik.Forest``, registered with :mod:`copyreg` when
tovrik_lab is imported.

The class ``tovrik.Forest`` defines ``fit``, ``predict`` and
``predict_many`` and nothing else, so on its own pickle and copy refuse its
instances, as they refuse those of any class that cannot be called.
Importing tovrik_lab registers :func:`_reduce` for it: a forest then
pickles, copies and deep-copies by value, as its saved bytes (the format
``ForestRegressor`` pickles with) and :func:`_rebuild`, which pickle finds by
this module's name, so a pickle loads wherever tovrik_lab can be imported.
:func:`_rebuild` makes a forest only from bytes that pass every check of the
format, and raises ``ValueError`` for any others.
"""
import copyreg
from typing import Callable, Tuple

import tovrik as _tovrik

from . import _native


def _rebuild(payload: bytes) -> _tovrik.Forest:
    """A ``tovrik.Forest`` from the bytes that :func:`_reduce` saved."""
    return _native.forest_load(payload)


def _reduce(forest: _tovrik.Forest) -> Tuple[Callable[[bytes], _tovrik.Forest], Tuple[bytes]]:
    """The forest by value: the function that rebuilds it, and its saved bytes."""
    return _rebuild, (_native.forest_save(forest),)


copyreg.pickle(_tovrik.Forest, _reduce)
