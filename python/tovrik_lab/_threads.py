"""Thread limits for every tovrik call of the process."""
from __future__ import annotations

import contextlib
from typing import Iterator

from . import _native


def pool_threads() -> int:
    """Number of threads a tovrik call runs on now.

    Returns
    -------
    int
        The size of the process-wide pool (one thread per processor available
        to the process, or ``TOVRIK_NUM_THREADS`` when that environment
        variable held a positive number when the pool was created), or less
        while a smaller limit is in force.
    """
    return int(_native.pool_threads())


@contextlib.contextmanager
def threads(n: int) -> Iterator[None]:
    """Limit every tovrik call of the process to `n` threads.

    Parameters
    ----------
    n : int
        The most threads a call may run on, at least 1.

    Notes
    -----
    The limit holds for the whole process while the ``with`` block runs: for
    the calls of every thread, and for the functions of the module ``tovrik``
    as well as those of ``tovrik_lab``.  Limits nest; the smallest one in
    force holds.  Results never depend on the number of threads: every
    replica owns a random stream fixed by the seed and its index, and every
    ensemble sum is formed along a tree fixed by the replica count.

    Examples
    --------
    >>> import tovrik_lab as tl
    >>> with tl.threads(1):
    ...     r = tl.free_diffusion(1.0, 0.01, 100, 1000, seed=1)
    """
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"threads: n must be an int, not {type(n).__name__}")
    if n < 1:
        raise ValueError(f"threads: n must be at least 1, got {n}")
    handle = _native.limit_threads(n)
    try:
        yield
    finally:
        del handle
