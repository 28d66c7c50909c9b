"""Results kept on storage the cluster shares: checkpointed ensembles whose
workers write their shards' values, summaries reduced on the cluster, and
sweeps that keep their finished rows.

An ensemble with a checkpoint is the directory of :mod:`tovrik_lab.checkpoint`:
the client writes ``call.npz`` and every worker writes the piece of the shard
it computed, so a run that dies resumes with the missing shards only, on this
cluster or on one machine.  Without its values the client receives one
summary: the shards' summaries (block sums along the fixed tree, counts,
recorded series sums) are merged by a tree of Dask tasks, in replica order, on
the workers; its bits are those of one call, and the client's memory does not
grow with the ensemble.
"""
from __future__ import annotations

import hashlib
import json
import math
import os
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, Union

import distributed
import numpy as np
from dask.base import tokenize

from .._summary import Summary, merge_all
from ..checkpoint import arguments, as_checkpoint, gaps, open_run, read_part, write_part
from ..files import result_archive, write_archive
from ..pocket import RadialProfile
from ..results import DiffusionResult, PassageResult, combine, with_inputs
from ._common import Progress, _engine_failures, _gather, _holding, _input

Result = Union[DiffusionResult, PassageResult]

#: Summaries merged by one task of the reduction tree.
FAN_IN = 16


@dataclass(frozen=True)
class Keep:
    """What a shard's task does with its result: writes it into the
    checkpoint `path` (if any), and returns its summary or the result itself."""

    path: Optional[str]
    summary: bool

    def __call__(self, r: Result) -> Union[Result, Summary]:
        if self.path is not None:
            write_part(self.path, r)
        return Summary.of(r) if self.summary else r


def _part_summary(path: str, name: str, func: str, times: Optional[np.ndarray]) -> Summary:
    """The summary of a finished piece, read where the task runs."""
    with _engine_failures():
        return Summary.of(read_part(path, name, func, times))


def _merged(*parts: Summary) -> Summary:
    return merge_all(parts)


def _reduce(client: distributed.Client, items: List[Tuple[int, int, Any]], held: List[Any],
            token: str) -> Any:
    """The summary of `items` ((first, replicas, summary or its future), in
    replica order), merged by a tree of tasks of at most FAN_IN each.  A merge
    task is named by the range it covers: whatever shards it was merged from,
    the summary of a range is the same bits."""
    while len(items) > 1:
        merged = []
        for i in range(0, len(items), FAN_IN):
            group = items[i:i + FAN_IN]
            if len(group) == 1:
                merged.append(group[0])
                continue
            first, n = group[0][0], sum(g[1] for g in group)
            future = client.submit(_merged, *[g[2] for g in group],
                                   key=f"summaries-{tokenize(token, first, n)}")
            held.append(future)
            merged.append((first, n, future))
        items = merged
    return items[0][2]


def run(client: distributed.Client, est: Any, checked: Any, shard: Optional[int],
        progress: Progress, checkpoint: Any, values: Optional[bool]) -> Result:
    """An ensemble in shards whose pieces go to `checkpoint` and whose values
    come back to the client only when `values`."""
    from .ensembles import _shards

    func = est.name
    keep_values = (checkpoint is None) if values is None else bool(values)
    path, parts = None, []
    if checkpoint is not None:
        ck = as_checkpoint(func, checkpoint)
        path = os.path.abspath(ck.path)
        if shard is None:
            shard = ck.piece
        parts = open_run(func, ck, arguments(func, checked.kwargs, checked.replicas,
                                              checked.first, checked.crowders))
    first, end = checked.first, checked.first + checked.replicas
    todo = gaps(parts, first, end)
    done = sum(b - a for a, b, _ in parts)
    times = checked.kwargs.get("times")
    recorded = None if times is None else times.astype(np.int64)
    keep = Keep(path, summary=not keep_values)
    with _holding(client) as held:
        centres = checked.crowders
        crowders = None if centres is None or not todo else _input(client, held, "crowders",
                                                                    centres)
        if callable(progress) and done:
            progress(done, checked.replicas)
        fresh = _shards(client, est, checked.kwargs, crowders, todo, shard, progress, held,
                        total=checked.replicas, done=done, keep=keep, fetch=keep_values)
        if keep_values:
            assert path is not None or not parts
            loaded = [read_part(path, name, func, recorded) for _, _, name in parts] \
                if path is not None else []
            whole = combine(loaded + fresh)
        else:
            assert path is not None or not parts
            token = tokenize(func, checked.kwargs, path, checked.first, checked.replicas)
            stored = [(a, b - a, client.submit(_part_summary, path, name, func, recorded,
                                               key=f"piece-{tokenize(token, name)}"))
                      for a, b, name in parts]
            held.extend(f for _, _, f in stored)
            items = sorted(stored + fresh, key=lambda p: p[0])
            root = _reduce(client, items, held, token)
            running = [(x, n) for _, n, x in fresh if isinstance(x, distributed.Future)]
            _gather(client, [f for f, _ in running], [n for _, n in running], checked.replicas,
                    checked.replicas - sum(n for _, n in running), progress, fetch=False)
            summary = root.result() if isinstance(root, distributed.Future) else root
            whole = summary.result(centres, path)
    return with_inputs(whole, centres, checked.kwargs.get("radii"))


# ---- sweeps that keep their finished rows ------------------------------------------------

ROW_FORMAT = "tovrik_lab.sweep_row"


def _canonical(value: Any) -> Any:
    """`value` as plain JSON that fixes it exactly (floats by their bits,
    arrays by a digest of their bytes)."""
    if isinstance(value, bool) or value is None or isinstance(value, (int, str)):
        return value
    if isinstance(value, float):
        return {"float": value.hex()}
    if isinstance(value, np.ndarray):
        digest = hashlib.sha256(f"{value.dtype.str}{value.shape}".encode())
        digest.update(np.ascontiguousarray(value).data)
        return {"array": digest.hexdigest()}
    if isinstance(value, np.generic):
        return _canonical(value.item())
    if isinstance(value, RadialProfile):
        return {"RadialProfile": [_canonical(value.r), _canonical(value.w)]}
    if isinstance(value, (list, tuple)):
        return [_canonical(v) for v in value]
    return {"repr": repr(value)}


def row_key(func: Any, kwargs: Dict[str, Any]) -> str:
    """The file name stem of a sweep row: a digest of the function and its arguments."""
    name = f"{getattr(func, '__module__', '')}.{getattr(func, '__qualname__', repr(func))}"
    text = json.dumps({"function": name,
                       "arguments": {k: _canonical(v) for k, v in sorted(kwargs.items())}},
                      sort_keys=True)
    return "row-" + hashlib.sha256(text.encode()).hexdigest()[:32]


def _json_float(x: Any) -> Any:
    if isinstance(x, float) and not math.isfinite(x):
        return repr(x)  # "nan", "inf", "-inf": JSON has no such numbers
    return x


def _from_json(x: Any) -> Any:
    if x in ("nan", "inf", "-inf"):
        return float(x)
    return x


def stored_row(store: str, key: str) -> Optional[Dict[str, Any]]:
    """The kept row `key` of the sweep store, or None when it is not finished."""
    path = os.path.join(store, key + ".json")
    try:
        with open(path, "rb") as fh:
            record = json.loads(fh.read().decode())
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise ValueError(f"{path}: not a readable sweep row ({e})") from None
    if not isinstance(record, dict) or record.get("format") != ROW_FORMAT:
        raise ValueError(f"{path}: not a tovrik_lab sweep row")
    row = {k: _from_json(v) for k, v in record["row"].items()}
    row["file"] = record.get("file") and os.path.join(store, record["file"])
    return row


def write_row(store: str, key: str, func: Any, kwargs: Dict[str, Any], result: Any,
              row: Dict[str, Any]) -> Dict[str, Any]:
    """Keeps a finished row: its result file (for a tovrik_lab result), then
    the row itself, each written whole and renamed into place."""
    file = None
    if isinstance(result, (DiffusionResult, PassageResult)):
        file = key + ".npz"
        header, arrays = result_archive(result)
        write_archive(os.path.join(store, file), header, arrays)
    record = {"format": ROW_FORMAT, "format_version": 1,
              "function": f"{getattr(func, '__module__', '')}.{getattr(func, '__qualname__', '')}",
              "arguments": {k: _canonical(v) for k, v in kwargs.items()},
              "row": {k: _json_float(v) for k, v in row.items()}, "file": file}
    _write_text(os.path.join(store, key + ".json"), json.dumps(record, indent=1))
    return dict(row, file=file and os.path.join(store, file))


def _write_text(path: str, text: str) -> None:
    import uuid

    from ..files import sync_directory
    temporary = f"{path}.{uuid.uuid4().hex}.tmp"
    with open(temporary, "w", encoding="utf-8") as fh:
        fh.write(text)
        fh.flush()
        os.fsync(fh.fileno())
    os.replace(temporary, path)
    sync_directory(os.path.dirname(path))


def stored_sweep_row(func: Any, kwargs: Dict[str, Any], store: str, key: str) -> Dict[str, Any]:
    """One parameter set, run, kept in the store and summarised."""
    from .sweep import _summary
    with warnings.catch_warnings(), _engine_failures():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = func(**kwargs)
        return write_row(store, key, func, kwargs, result, _summary(result))

