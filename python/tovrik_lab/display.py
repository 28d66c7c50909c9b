"""A result at a glance: its estimate with the interval and the method behind
it, its replica range and its flagged replicas, as a line (repr) and as a
table in a notebook (_repr_html_)."""
from __future__ import annotations

import html
import math
import warnings
from typing import List, Optional, Tuple, Union

from .files import ESTIMATORS as _ESTIMATORS
from .results import DiffusionResult, PassageResult, _normal_interval

Result = Union[DiffusionResult, PassageResult]


def _rows(r: Result) -> List[Tuple[str, str]]:
    """(label, text) of every line of the summary."""
    lo, hi = _interval(r)
    last = r.first + r.replicas - 1
    if isinstance(r, DiffusionResult):
        rows = [("deff", f"{r.deff:.6g} ± {r.stderr:.2g} (standard error), length²/time"),
                ("95% CI", f"{lo:.6g} .. {hi:.6g} (normal approximation of the replica mean)"),
                ("replicas", f"{r.first} .. {last} ({r.replicas})"),
                ("unstable", str(r.n_unstable))]
        if r.excluded_fraction is not None:
            rows.append(("excluded fraction", f"{r.excluded_fraction} (of the box, to the "
                                              "tracer's centre)"))
        if r.times is not None:
            rows.append(("recorded", f"MSD at {len(r.times)} times, steps {int(r.times[0])} .. "
                                     f"{int(r.times[-1])}"))
    else:
        rows = [("mean", f"{r.mean:.6g} ± {r.stderr:.2g} (standard error), time"
                         + (", a lower bound under censoring" if r.censored else "")),
                ("95% CI", f"{lo:.6g} .. {hi:.6g} (normal approximation; ci() gives the "
                           "percentile bootstrap)"),
                ("replicas", f"{r.first} .. {last} ({r.replicas})"),
                ("censored", str(r.censored))]
        mfpt = _mfpt(r)
        if mfpt is not None:
            rows.append(("mfpt", mfpt))
    if not r.has_values:
        rows.append(("values", f"in the checkpoint {r.store!r}" if r.store else "not kept"))
    return rows


def _interval(r: Result) -> Tuple[float, float]:
    """The 95 % interval shown: for passage times too the normal approximation,
    since their bootstrap resamples every replica thousands of times."""
    if isinstance(r, DiffusionResult):
        return r.ci()
    return _normal_interval(r.mean, r.stderr, 0.95)


#: How the censoring-aware mean first-passage time is obtained.
MFPT_METHOD = "Kaplan-Meier area up to the cap plus a fitted exponential tail"


def _mfpt(r: PassageResult) -> Optional[str]:
    """The censoring-aware mean first-passage time with its 95 % interval and
    method, for a result with censored replicas whose values it holds."""
    if not r.censored or not r.has_values:
        return None
    with warnings.catch_warnings():  # a summary does not warn; mfpt itself does
        warnings.simplefilter("ignore", RuntimeWarning)
        m = r.mfpt
        lo, hi = r.mfpt_ci()
    if not math.isfinite(m):
        return "nan (no walk escaped late enough to fit the tail: raise max_steps)"
    return f"{m:.6g}, 95% CI {lo:.6g}..{hi:.6g} ({MFPT_METHOD})"


def text(r: Result) -> str:
    lo, hi = _interval(r)
    name = "deff" if isinstance(r, DiffusionResult) else "mean"
    parts = [_ESTIMATORS[r.kind], f"{name}={getattr(r, name):.6g} ± {r.stderr:.2g}",
             f"95% CI {lo:.6g}..{hi:.6g} (normal approximation)",
             f"replicas {r.first}..{r.first + r.replicas - 1}"]
    flagged = r.n_unstable if isinstance(r, DiffusionResult) else r.censored
    if flagged:
        parts.append(f"{flagged} {'unstable' if isinstance(r, DiffusionResult) else 'censored'}")
    if isinstance(r, PassageResult):
        mfpt = _mfpt(r)
        if mfpt is not None:
            parts.append(f"mfpt={mfpt}")
    elif r.excluded_fraction is not None:
        parts.append(f"excluded fraction {r.excluded_fraction}")
    if isinstance(r, DiffusionResult) and r.times is not None:
        parts.append(f"MSD at {len(r.times)} times")
    if not r.has_values:
        parts.append(f"values in {r.store!r}" if r.store else "values not kept")
    return f"{type(r).__name__}({', '.join(parts)})"


def html_table(r: Result) -> str:
    body = "".join(f"<tr><th style='text-align:left'>{html.escape(k)}</th>"
                   f"<td style='text-align:left'>{html.escape(v)}</td></tr>" for k, v in _rows(r))
    params = ", ".join(f"{k}={v!r}" for k, v in r.params.items())
    return (f"<table><caption style='text-align:left'><b>{type(r).__name__}</b>: "
            f"{html.escape(_ESTIMATORS[r.kind])}</caption>{body}"
            f"<tr><th style='text-align:left'>parameters</th>"
            f"<td style='text-align:left'>{html.escape(params)}</td></tr></table>")
