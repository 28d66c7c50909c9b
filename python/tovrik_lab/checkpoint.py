"""Checkpointed runs: an ensemble computed in pieces of replicas, each kept in
a file as soon as it is finished, so that a run that dies loses at most the
pieces in flight, and the same call resumes where it stopped.

A checkpoint is a directory:

* ``call.npz``, written once when the run starts: the estimator and every
  argument that decides a replica's value (the crowders and recorded times as
  arrays), and the tovrik version.  A call with other arguments is refused.
* ``part-<first>-<end>.npz``, one per finished piece of replicas
  first .. end-1 (20 digits each): a result file of that range (see
  :mod:`tovrik_lab.files`), its crowders left to ``call.npz``.

Every file is written into a temporary file, flushed to the disk and renamed
into place, so a crash never leaves a torn one.  The pieces of a run combine
bit for bit into the result of one uninterrupted call, because replica ``i``
owns its random stream and every sum is formed along the fixed tree.  The
workers of a Dask cluster write the same pieces into the same directory.
"""
from __future__ import annotations

import concurrent.futures
import inspect
import os
import re
import time
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np

from ._checks import count
from ._progress import resolve
from .files import (ESTIMATORS, FORMAT_VERSION, _version, decode, encode, file_list,
                    read_archive, result_archive, result_from, write_archive)
from .pocket import RadialProfile
from .results import DiffusionResult, PassageResult, combine, warn_unreliable, with_inputs

if TYPE_CHECKING:
    from .ensembles import Checked

Result = Union[DiffusionResult, PassageResult]
PathLike = Union[str, "os.PathLike[str]"]

CALL = "call.npz"
CALL_FORMAT = "tovrik_lab.checkpoint"
_PART = re.compile(r"^part-(\d{20})-(\d{20})\.npz$")

#: Seconds of work a piece is sized for when a checkpoint does not fix its size.
PIECE_SECONDS = 10.0
# Arguments that never change a replica's value, so a checkpoint ignores them.
_FREE_ARGUMENTS = ("progress", "checkpoint", "max_bytes")


class Checkpoint:
    """Where a call keeps its finished pieces, and how many replicas a piece
    holds.

    Pass it (or just the directory) as ``checkpoint=`` to an estimator::

        r = tl.crowded_diffusion(..., checkpoint=tl.Checkpoint("run1", piece=10_000))

    Parameters
    ----------
    path : str or os.PathLike
        The checkpoint's directory, made when the run starts.  For a Dask run,
        a directory that the client and every worker see.
    piece : int, optional
        Replicas per piece.  By default a piece is sized for about
        ``PIECE_SECONDS`` (10 s) of work, from the time the previous piece
        took; a Dask run cuts its pieces as its shards.  Never changes a
        result.
    """

    def __init__(self, path: PathLike, *, piece: Optional[int] = None) -> None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError("Checkpoint: path must be a str or os.PathLike, "
                            f"not {type(path).__name__}")
        self.path = os.fspath(path)
        self.piece = None if piece is None else count("Checkpoint", "piece", piece,
                                                      "replicas per piece", low=1)

    def __repr__(self) -> str:
        return f"Checkpoint({self.path!r}, piece={self.piece!r})"

    def done(self) -> List[Tuple[int, int]]:
        """The finished replica ranges (first, end), in replica order."""
        if not os.path.isdir(self.path):
            return []
        return [(a, b) for a, b, _ in _parts(self.path)]


def as_checkpoint(func: str, value: Any) -> Checkpoint:
    if isinstance(value, Checkpoint):
        return value
    if isinstance(value, (str, os.PathLike)):
        return Checkpoint(value)
    raise TypeError(f"{func}: checkpoint must be a directory (str or os.PathLike) or a "
                    f"tovrik_lab.Checkpoint, not {type(value).__name__}")


def part_name(first: int, end: int) -> str:
    return f"part-{first:020d}-{end:020d}.npz"


def _parts(path: str) -> List[Tuple[int, int, str]]:
    out = []
    for name in file_list(path, "part-"):
        m = _PART.match(name)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), name))
    return sorted(out)


# ---- the call a checkpoint belongs to -----------------------------------------------------

def arguments(func: str, kwargs: Dict[str, Any], replicas: int, first: int,
              crowders: Optional[np.ndarray]) -> Dict[str, Any]:
    """The arguments of a checked call that decide its replicas' values, in
    the order of the estimator's signature."""
    from . import ensembles
    given = dict(kwargs, replicas=replicas, first=first)
    if crowders is not None:
        given["crowders"] = crowders
    order = inspect.signature(getattr(ensembles, func)).parameters
    return {name: given[name] for name in order
            if name in given and name not in _FREE_ARGUMENTS}


def _call_file(func: str, args: Dict[str, Any]) -> Tuple[Dict[str, Any], Dict[str, np.ndarray]]:
    arrays: Dict[str, np.ndarray] = {}
    scalars = {name: encode(name, value, arrays) for name, value in args.items()}
    header = {"format": CALL_FORMAT, "format_version": FORMAT_VERSION,
              "tovrik_version": _version(), "estimator": func, "arguments": scalars}
    return header, arrays


def _shown(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape}"
    return repr(value)


def _same_value(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape
                and bool(np.array_equal(a.astype(b.dtype).view(np.uint8),
                                        b.view(np.uint8))))
    if isinstance(a, RadialProfile) and isinstance(b, RadialProfile):
        return _same_value(a.r, b.r) and _same_value(a.w, b.w)
    if isinstance(a, float) and isinstance(b, float):
        return a.hex() == b.hex()
    return type(a) is type(b) and a == b


def _first_difference(stored: Dict[str, Any], args: Dict[str, Any]) -> Optional[str]:
    for name, value in args.items():
        if name not in stored:
            return f"{name} is new ({_shown(value)})"
        old = stored[name]
        if not _same_value(old, value):
            if isinstance(old, np.ndarray) and isinstance(value, np.ndarray):
                return f"{name} differ (an array of shape {old.shape} then, {value.shape} now)"
            if isinstance(old, RadialProfile) and isinstance(value, RadialProfile):
                return f"{name} differs (its table: {old!r} then, {value!r} now)"
            return f"{name} was {_shown(old)}, now {_shown(value)}"
    for name in stored:
        if name not in args:
            return f"{name} was {_shown(stored[name])}, now not given"
    return None


def stored_call(path: str) -> Tuple[str, Dict[str, Any]]:
    """The estimator and arguments of the checkpoint in `path`."""
    target = os.path.join(path, CALL)
    header, arrays = read_archive(target, (CALL_FORMAT,))
    func, given = header.get("estimator"), header.get("arguments")
    if not isinstance(func, str) or func not in ESTIMATORS.values() or not isinstance(given, dict):
        raise ValueError(f"{target}: not a readable tovrik_lab file: unknown estimator "
                         f"{func!r}")
    if header.get("tovrik_version") != _version():
        raise ValueError(f"{path}: the checkpoint was made by tovrik "
                         f"{header.get('tovrik_version')}, this is tovrik {_version()}: its "
                         "pieces need not be this version's bits; start a new checkpoint")
    return func, {name: decode(target, name, v, arrays) for name, v in given.items()}


def open_run(func: str, ck: Checkpoint, args: Dict[str, Any]) -> List[Tuple[int, int, str]]:
    """Opens the checkpoint for the call `func(**args)`: makes it, or checks
    that it belongs to that call; returns its finished pieces in the call's
    range."""
    path = ck.path
    if os.path.exists(os.path.join(path, CALL)):
        stored_func, stored = stored_call(path)
        if stored_func != func:
            raise ValueError(f"{func}: the checkpoint {path} holds a {stored_func} run")
        differs = _first_difference(stored, args)
        if differs is not None:
            raise ValueError(f"{func}: the checkpoint {path} was made with other arguments: "
                             f"{differs}")
    else:
        os.makedirs(path, exist_ok=True)
        write_archive(os.path.join(path, CALL), *_call_file(func, args))
    for name in os.listdir(path):  # what writes cut short by a crash left behind
        if name.startswith(".part-") and name.endswith(".tmp"):
            try:
                os.unlink(os.path.join(path, name))
            except OSError:  # pragma: no cover - removed meanwhile
                pass
    return _pieces_within(path, args["first"], args["first"] + args["replicas"])


def _pieces_within(path: str, begin: int, end: int) -> List[Tuple[int, int, str]]:
    parts = _parts(path)
    covered = begin
    for a, b, name in parts:
        if a < begin or b > end or a >= b:
            raise ValueError(f"{path}: the piece {name} lies outside replicas "
                             f"{begin}..{end - 1} of the call")
        if a < covered:
            raise ValueError(f"{path}: the pieces overlap at {name} (did two runs write "
                             "into this checkpoint at once?)")
        covered = b
    return parts


def gaps(parts: List[Tuple[int, int, str]], begin: int, end: int) -> List[Tuple[int, int]]:
    """The ranges of begin .. end-1 that no piece holds."""
    out = []
    at = begin
    for a, b, _ in parts:
        if a > at:
            out.append((at, a))
        at = b
    if at < end:
        out.append((at, end))
    return out


def write_part(path: str, r: Result) -> str:
    """Keeps the finished piece `r` in the checkpoint `path`; returns its file name."""
    name = part_name(r.first, r.first + r.replicas)
    header, arrays = result_archive(r, inputs=CALL)
    write_archive(os.path.join(path, name), header, arrays)
    return name


def read_part(path: str, name: str, func: str, times: Optional[np.ndarray]) -> Result:
    """The piece `name` of the checkpoint `path`, checked to be one of `func`
    with the recorded `times`."""
    target = os.path.join(path, name)
    from .files import FORMAT
    header, arrays = read_archive(target, (FORMAT,))
    r = result_from(target, header, arrays)
    m = _PART.match(name)
    assert m is not None
    if (ESTIMATORS[r.kind] != func or r.first != int(m.group(1))
            or r.first + r.replicas != int(m.group(2))):
        raise ValueError(f"{target}: not a piece of this {func} run")
    if isinstance(r, DiffusionResult):
        same = (r.times is None and times is None) or (
            r.times is not None and times is not None and np.array_equal(r.times, times))
        if not same:
            raise ValueError(f"{target}: recorded other times than this run")
    return r


def load_checkpoint(path: PathLike) -> Result:
    """The whole result of the finished checkpoint `path`."""
    path = os.fspath(path)
    if not os.path.exists(os.path.join(path, CALL)):
        raise ValueError(f"{path} is a directory without {CALL}: not a tovrik_lab checkpoint")
    func, args = stored_call(path)
    begin, end = args["first"], args["first"] + args["replicas"]
    parts = _pieces_within(path, begin, end)
    missing = gaps(parts, begin, end)
    if missing:
        shown = ", ".join(f"{a}..{b - 1}" for a, b in missing[:5])
        raise ValueError(f"{path}: the run is unfinished: replicas {shown}"
                         f"{' and more' if len(missing) > 5 else ''} are missing (the same "
                         "call with this checkpoint computes them)")
    whole = combine([read_part(path, name, func, args.get("times")) for _, _, name in parts])
    return with_inputs(whole, args.get("crowders"), args.get("radii"))


# ---- a checkpointed run on this machine --------------------------------------------------

def _piece_size(ck: Checkpoint, left: int, seconds_per_replica: Optional[float],
                threads: int) -> int:
    if ck.piece is not None:
        return min(left, ck.piece)
    if seconds_per_replica is None:  # the first piece: small, to time the others by
        return min(left, max(4 * threads, 1))
    return min(left, max(1, int(PIECE_SECONDS / max(seconds_per_replica, 1e-12))))


class _Writer:
    """Writes finished pieces on a thread of its own while the next piece is
    computed, one write in flight: the time a write waits for the disk is not
    taken from the run.  A failed write is raised at the next piece, or when
    the run ends; a run that ends by an exception (Ctrl-C) still finishes the
    write in flight, so every piece that was finished is kept."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="checkpoint")
        self.pending: Optional[concurrent.futures.Future[str]] = None

    def put(self, r: Result) -> None:
        self.wait()
        self.pending = self.pool.submit(write_part, self.path, r)

    def wait(self) -> None:
        if self.pending is not None:
            pending, self.pending = self.pending, None
            pending.result()

    def __enter__(self) -> "_Writer":
        return self

    def __exit__(self, kind: Any, *_: Any) -> None:
        try:
            if kind is None:
                self.wait()
            elif self.pending is not None:
                concurrent.futures.wait([self.pending])
        finally:
            self.pool.shutdown(wait=True)


def resume(c: "Checked", checkpoint: Any, progress: Any) -> Result:
    """The checked call `c` in pieces kept in `checkpoint`: the finished
    pieces are read back, the missing ones computed, each kept as soon as it
    is finished; the whole is their combination."""
    from . import ensembles
    from ._threads import pool_threads

    func, replicas, first = c.func, c.replicas, c.first
    ck = as_checkpoint(func, checkpoint)
    unit = "walker" if func == "crowded_diffusion" else "replica"
    report, close = resolve(func, progress, replicas, unit)

    def piece_progress(base: int) -> Any:
        if report is None:
            return None
        return lambda d, _total: report(base + d, replicas)

    per: Optional[float] = None
    try:
        parts = open_run(func, ck, arguments(func, c.kwargs, replicas, first, c.crowders))
        times = c.kwargs.get("times")
        recorded = None if times is None else times.astype(np.int64)
        results = [read_part(ck.path, name, func, recorded) for _, _, name in parts]
        estimator = getattr(ensembles, func)
        inputs = {} if c.crowders is None else {"crowders": c.crowders}
        done = sum(r.replicas for r in results)
        if report is not None and done:
            report(done, replicas)
        with _Writer(ck.path) as writer:
            for a, b in gaps(parts, first, first + replicas):
                at = a
                while at < b:
                    n = _piece_size(ck, b - at, per, pool_threads())
                    start = time.perf_counter()
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", RuntimeWarning)  # once, for the whole
                        r = estimator(**c.kwargs, **inputs, first=at, replicas=n,
                                      progress=piece_progress(done))
                    per = (time.perf_counter() - start) / n
                    writer.put(r)
                    results.append(r)
                    at += n
                    done += n
    finally:
        close()
    whole = with_inputs(combine(results), c.crowders, c.kwargs.get("radii"))
    warn_unreliable(func, whole, stacklevel=3)
    return whole
