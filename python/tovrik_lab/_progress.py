"""Progress reports of long calls: a tqdm bar, or a callable of (done, total)."""
from __future__ import annotations

import importlib
import warnings
from typing import Any, Callable, Optional, Tuple

Report = Callable[[int, int], Any]


def resolve(func: str, progress: Any, total: int, unit: str) -> Tuple[Optional[Report], Callable[[], None]]:
    """The callable the engine reports to, and what to call when the call ends.

    `progress` is False or None (no report), True (a tqdm bar when tqdm is
    installed), or a callable receiving (done, total).
    """
    if progress is None or progress is False:
        return None, lambda: None
    if progress is True:
        try:
            # tqdm is optional and untyped: imported by name.
            tqdm = importlib.import_module("tqdm.auto").tqdm
        except ImportError:
            warnings.warn(f"{func}: progress=True shows a bar only when tqdm is installed "
                          "(pip install tqdm)", RuntimeWarning, stacklevel=3)
            return None, lambda: None
        bar = tqdm(total=total, desc=func, unit=unit, unit_scale=True)

        def report(done: int, _total: int) -> None:
            bar.update(done - bar.n)

        def close() -> None:
            bar.close()

        return report, close
    if callable(progress):
        return progress, lambda: None
    raise TypeError(f"{func}: progress must be a bool or a callable of (done, total), "
                    f"not {type(progress).__name__}")
