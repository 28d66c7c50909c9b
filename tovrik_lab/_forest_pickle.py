"""Where pickle finds the function that rebuilds a ``tovrik.Forest``.

``tovrik.Forest.__reduce__`` returns one process-wide built-in function
(named ``_rebuild``, of this module) and the forest's saved bytes.  The class
itself lives in no importable module, so pickle looks the function up here by
its module and name; this module binds that very function object, taken from
the ``__reduce__`` of a forest of no trees, so the lookup finds it.  The
function makes a forest only from bytes that pass every check of the saved
format, and raises ``ValueError`` for any others.
"""
from typing import Callable, cast

import tovrik as _tovrik

_rebuild = cast(Callable[[bytes], _tovrik.Forest],
                _tovrik.Forest.fit([[0.0]], [0.0], n_trees=0).__reduce__()[0])
