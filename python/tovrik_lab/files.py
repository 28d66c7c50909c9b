"""Result files: one self-describing file per result, readable without tovrik.

A file is a zip archive of uncompressed members, laid out as numpy's ``.npz``:
first ``header.json`` (UTF-8 JSON: the format, the tovrik version, the
estimator and every parameter of the call, the replica range, the estimate
and a declaration of every array), then one ``.npy`` member per array (the
per-replica values and flags, the crowders, the recorded times and series,
and the block sums that let the result combine exactly with others).
``numpy.load(path)`` reads it as it is, as does any zip reader and any reader
of ``.npy`` files; docs/files.md describes it field by field.

Files are written whole into a temporary file beside the target, flushed to
the disk and renamed over it, so that a crash leaves the old file or the new
one, never a torn one.  Reading checks the layout, every member's checksum
and that the stored estimate is the one its values give, and refuses
anything else with ValueError.
"""
from __future__ import annotations

import datetime
import json
import math
import os
import uuid
import zipfile
import zlib
from typing import IO, Any, Dict, List, Optional, Tuple, Union

import numpy as np

from . import _native
from .crowders import VolumeFraction
from .pocket import RadialProfile
from .results import DiffusionResult, PassageResult, SeriesSums

Result = Union[DiffusionResult, PassageResult]
PathLike = Union[str, "os.PathLike[str]"]

#: The ``format`` of a result file, and the newest version this package reads.
FORMAT = "tovrik_lab.result"
FORMAT_VERSION = 1
HEADER = "header.json"

ESTIMATORS = {"free": "free_diffusion", "crowded": "crowded_diffusion",
              "residence": "residence_times", "egress": "egress_times"}

# The arrays a file may hold: (dtype, what it is).
ARRAYS: Dict[str, Tuple[str, str]] = {
    "values": ("<f8", "per replica, in replica order: the squared displacement after the last "
                      "step (length^2), or the first-passage time (time)"),
    "unstable": ("|b1", "per walker: its integration was unstable"),
    "escaped": ("|b1", "per replica: it crossed the bottleneck within max_steps"),
    "crowders": ("<f8", "crowder centres, N x 3 (length)"),
    "radii": ("<f8", "per crowder, its radius (length): its contact distance with the tracer "
                     "is tracer_radius + radii[i]"),
    "starts": ("<f8", "per walker, where it started, replicas x 3 (length)"),
    "profile_r": ("<f8", "the radii of the free-energy profile W(r), from 0 to r_b (length)"),
    "profile_w": ("<f8", "the free energy W at each radius of profile_r (kT)"),
    "times": ("<i8", "recorded step counts"),
    "msd": ("<f8", "ensemble mean-squared displacement at each recorded time (length^2)"),
    "msd_stderr": ("<f8", "standard error of msd (length^2)"),
    "d_of_t": ("<f8", "MSD(t) / (6 t) at each recorded time (length^2 / time)"),
    "alpha": ("<f8", "local exponent d ln MSD / d ln t"),
    "series": ("<f8", "per replica, the squared displacement at each recorded time "
                      "(replicas x times, length^2)"),
    "series_block_level": ("|u1", "level of each maximal aligned block of the replica range"),
    "series_block_index": ("<u8", "index of each block: it covers replicas "
                                  "index * 2**level .. (index + 1) * 2**level - 1"),
    "series_block_sums": ("<f8", "per block, the sums along the fixed tree of the squared "
                                 "displacements at each recorded time, then of their squares "
                                 "(blocks x 2 times)"),
}


def _damaged(path: PathLike, what: str) -> ValueError:
    return ValueError(f"{os.fspath(path)}: not a readable tovrik_lab file: {what}")


# ---- arguments that JSON cannot hold ------------------------------------------------------
#
# An array argument is the object {"array": member} of the header, its array a
# member of the file; a RadialProfile is {"RadialProfile": {"r": {"array":
# "<name>_r"}, "w": {"array": "<name>_w"}}}, its two tables members.

def encode(name: str, value: Any, arrays: Dict[str, np.ndarray]) -> Any:
    """`value` of the argument `name` as JSON, its arrays added to `arrays`."""
    if isinstance(value, np.ndarray):
        arrays[name] = value
        return {"array": name}
    if isinstance(value, RadialProfile):
        return {"RadialProfile": {"r": encode(f"{name}_r", value.r, arrays),
                                  "w": encode(f"{name}_w", value.w, arrays)}}
    return value


def decode(path: PathLike, name: str, value: Any, arrays: Dict[str, np.ndarray]) -> Any:
    """The argument `name` that :func:`encode` made `value` of."""
    if not isinstance(value, dict):
        return value
    if set(value) == {"array"} and isinstance(value["array"], str) and value["array"] in arrays:
        return arrays[value["array"]]
    table = value.get("RadialProfile")
    if set(value) == {"RadialProfile"} and isinstance(table, dict) and set(table) == {"r", "w"}:
        r, w = (decode(path, name, table[k], arrays) for k in ("r", "w"))
        if isinstance(r, np.ndarray) and isinstance(w, np.ndarray):
            try:
                return RadialProfile(r, w)
            except ValueError as e:
                raise _damaged(path, f"its {name} is no profile ({e})") from None
    raise _damaged(path, f"its {name} {value!r} names no array of the file")


def referenced(value: Any) -> List[str]:
    """The members that the encoded `value` refers to."""
    if isinstance(value, dict):
        if set(value) == {"array"}:
            return [value["array"]] if isinstance(value["array"], str) else []
        return [name for v in value.values() for name in referenced(v)]
    return []


# ---- writing ----------------------------------------------------------------------------

def write_archive(path: PathLike, header: Dict[str, Any], arrays: Dict[str, np.ndarray]) -> None:
    """Writes `header` (with a declaration of `arrays` added) and `arrays` into
    `path`, atomically: a temporary file in the same directory, flushed and
    synced, then renamed over `path`."""
    path = os.fspath(path)
    header = dict(header, arrays={
        name: {"dtype": a.dtype.str, "shape": list(a.shape),
               "description": ARRAYS.get(name, ("", ""))[1]} for name, a in arrays.items()})
    text = json.dumps(header, indent=1, allow_nan=False).encode()
    directory = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(directory, f".{os.path.basename(path)}.{uuid.uuid4().hex}.tmp")
    # Made as any new file of the user is (umask), unlike mkstemp's private mode,
    # so that the workers and colleagues sharing a store can read it.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as fh:
            with zipfile.ZipFile(fh, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
                z.writestr(HEADER, text)
                for name, a in arrays.items():
                    with z.open(name + ".npy", "w", force_zip64=a.nbytes > 2**30) as member:
                        np.lib.format.write_array(member, np.ascontiguousarray(a),
                                                  allow_pickle=False)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    sync_directory(directory)


def sync_directory(directory: str) -> None:
    """Makes a rename in `directory` durable (where the system allows it)."""
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:  # pragma: no cover - a directory that cannot be opened
        return
    try:
        os.fsync(fd)
    except OSError:  # pragma: no cover - file systems that refuse fsync on directories
        pass
    finally:
        os.close(fd)


def _number(x: float) -> Optional[float]:
    """A float for JSON, which has no NaN or infinities: those become null."""
    return x if math.isfinite(x) else None


def result_archive(r: Result, *, inputs: Optional[str] = None) -> Tuple[Dict[str, Any],
                                                                         Dict[str, np.ndarray]]:
    """The header and arrays of a result's file; its input arrays (the
    crowders) are left out when `inputs` names the file that holds them."""
    if not r.has_values:
        raise ValueError(f"save: this result holds only the summary of its {r.replicas} "
                         "replicas" + (f"; tovrik_lab.load({r.store!r}) reads them whole"
                                       if r.store else ""))
    arrays: Dict[str, np.ndarray] = {"values": r.values}
    header: Dict[str, Any] = {
        "format": FORMAT, "format_version": FORMAT_VERSION,
        "tovrik_version": _version(),
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "estimator": ESTIMATORS[r.kind], "kind": r.kind,
        "params": {name: encode(name, v, arrays) for name, v in r.params.items()},
        "first": r.first, "replicas": r.replicas,
    }
    if isinstance(r, PassageResult):
        arrays["escaped"] = r.escaped
        header["estimate"] = {"name": "mean", "value": _number(r.mean),
                              "stderr": _number(r.stderr), "total": _number(r._total)}
        header["counts"] = {"censored": r.censored}
        return header, arrays
    arrays["unstable"] = r.unstable
    header["estimate"] = {"name": "deff", "value": _number(r.deff), "stderr": _number(r.stderr),
                          "total": _number(r._total)}
    header["counts"] = {"unstable": r.n_unstable}
    if r.excluded_fraction is not None:
        f = r.excluded_fraction
        header["excluded_fraction"] = {"value": _number(f.value), "stderr": _number(f.stderr),
                                       "exact": f.exact}
    if inputs is not None:
        header["inputs"] = inputs
    elif r.kind == "crowded":
        if r.crowders is None or ("radii_crc32" in r.params and r.radii is None):
            raise ValueError("save: this crowded result does not hold its crowders and their "
                             "radii (it was made by an older tovrik_lab), so its file would "
                             "not say what it is a result of")
        arrays["crowders"] = r.crowders
        if r.radii is not None:
            arrays["radii"] = r.radii
    if r.starts is not None:
        arrays["starts"] = r.starts
    if r.times is not None:
        sums = r._series_sums
        assert sums is not None and r.msd is not None and r.msd_stderr is not None
        assert r.d_of_t is not None and r.alpha is not None
        arrays.update(times=r.times.astype(np.int64), msd=r.msd, msd_stderr=r.msd_stderr,
                      d_of_t=r.d_of_t, alpha=r.alpha, series_block_level=sums.level,
                      series_block_index=sums.index, series_block_sums=sums.sums)
    if r.series is not None:
        arrays["series"] = r.series
    return header, arrays


def _version() -> str:
    from tovrik import __version__
    return __version__


def save(r: Result, path: PathLike) -> None:
    """Writes `r` into the result file `path` (see :meth:`DiffusionResult.save`)."""
    header, arrays = result_archive(r)
    write_archive(path, header, arrays)


# ---- reading ----------------------------------------------------------------------------

def _read_member(path: PathLike, fh: IO[bytes], info: zipfile.ZipInfo,
                 declaration: Dict[str, Any]) -> np.ndarray:
    """The array of one stored .npy member, read straight from the file into
    place, after its layout and checksum were checked."""
    name = info.filename
    if info.compress_type != zipfile.ZIP_STORED:
        raise _damaged(path, f"member {name} is compressed (result files store them whole)")
    fh.seek(info.header_offset)
    local = fh.read(30)
    if len(local) != 30 or local[:4] != b"PK\x03\x04":
        raise _damaged(path, f"the local header of {name} is missing")
    start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") + \
        int.from_bytes(local[28:30], "little")
    fh.seek(start)
    try:
        version = np.lib.format.read_magic(fh)
        read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                       else np.lib.format.read_array_header_2_0)
        shape, fortran, dtype = read_header(fh)
    except ValueError as e:
        raise _damaged(path, f"member {name} is not a .npy array ({e})") from None
    offset = fh.tell()
    if (dtype.str != declaration.get("dtype") or list(shape) != declaration.get("shape") or fortran
            or dtype.hasobject):
        raise _damaged(path, f"member {name} holds {dtype.str} {list(shape)}, the header "
                             f"declares {declaration.get('dtype')} {declaration.get('shape')}")
    count = math.prod(shape)
    if offset - start + count * dtype.itemsize != info.file_size:
        raise _damaged(path, f"member {name} is not as long as its array")
    array = np.fromfile(fh, dtype=dtype, count=count)
    if len(array) != count:
        raise _damaged(path, f"member {name} is cut short")
    fh.seek(start)
    crc = zlib.crc32(array.data, zlib.crc32(fh.read(offset - start)))
    if crc != info.CRC:
        raise _damaged(path, f"member {name} fails its checksum")
    return array.reshape(shape)


def read_archive(path: PathLike, formats: Tuple[str, ...]) -> Tuple[Dict[str, Any],
                                                                    Dict[str, np.ndarray]]:
    """The header and arrays of a file whose format is one of `formats`."""
    try:
        fh = open(path, "rb")
    except IsADirectoryError:
        raise ValueError(f"{os.fspath(path)} is a directory, not a result file") from None
    with fh:
        try:
            z = zipfile.ZipFile(fh)
        except (zipfile.BadZipFile, OSError, ValueError):
            raise _damaged(path, "not a zip archive (cut short, or another kind of file)") from None
        with z:
            try:
                header = json.loads(z.read(HEADER).decode())
            except KeyError:
                raise _damaged(path, f"no {HEADER} (not written by tovrik_lab)") from None
            except (zipfile.BadZipFile, UnicodeDecodeError, ValueError, zlib.error) as e:
                raise _damaged(path, f"{HEADER} cannot be read ({e})") from None
            if not isinstance(header, dict) or header.get("format") not in formats:
                found = header.get("format") if isinstance(header, dict) else None
                raise _damaged(path, f"its format is {found!r}, not {' or '.join(formats)}")
            version = header.get("format_version")
            if not isinstance(version, int) or not 1 <= version <= FORMAT_VERSION:
                raise _damaged(path, f"format version {version!r}; this tovrik_lab reads "
                                     f"versions 1 to {FORMAT_VERSION} (a newer tovrik_lab "
                                     "wrote it?)")
            declared = header.get("arrays")
            if not isinstance(declared, dict):
                raise _damaged(path, "its header declares no arrays")
            members = {i.filename: i for i in z.infolist()}
            expected = {HEADER} | {f"{name}.npy" for name in declared}
            if set(members) != expected:
                odd = sorted(set(members) ^ expected)
                raise _damaged(path, f"members {odd} are missing or not declared")
            arrays = {name: _read_member(path, fh, members[f"{name}.npy"], declaration)
                      for name, declaration in declared.items()}
    return header, arrays


def _field(path: PathLike, header: Dict[str, Any], key: str, kind: Any) -> Any:
    value = header.get(key)
    if not isinstance(value, kind) or isinstance(value, bool):
        raise _damaged(path, f"its header's {key!r} is {value!r}")
    return value


def result_from(path: PathLike, header: Dict[str, Any],
                arrays: Dict[str, np.ndarray]) -> Result:
    """The result a file's header and arrays describe, checked to be the one
    its values give."""
    kind = header.get("kind")
    if kind not in ESTIMATORS or header.get("estimator") != ESTIMATORS[kind]:
        raise _damaged(path, f"unknown estimator {header.get('estimator')!r}")
    stored = _field(path, header, "params", dict)
    first = _field(path, header, "first", int)
    n = _field(path, header, "replicas", int)
    flag = "escaped" if kind in ("residence", "egress") else "unstable"
    need = {"values", flag} | {name for v in stored.values() for name in referenced(v)}
    if kind == "crowded" and header.get("inputs") is None:
        need.add("crowders")  # a checkpoint's pieces leave them to its call file
        if "radii_crc32" in stored:
            need.add("radii")
    if header.get("arrays", {}).get("times") is not None:
        need |= {"times", "msd", "msd_stderr", "d_of_t", "alpha", "series_block_level",
                 "series_block_index", "series_block_sums"}
    optional = {"series"} if kind in ("free", "crowded") else set()
    if kind == "crowded":
        optional |= {"crowders", "starts"}
    if not need <= set(arrays) <= need | optional:
        raise _damaged(path, f"a {kind} result holds {sorted(need)}, this file "
                             f"{sorted(arrays)}")
    for name, a in arrays.items():
        if name not in ARRAYS or a.dtype.str != ARRAYS[name][0]:
            raise _damaged(path, f"{name} is {a.dtype.str}, not "
                                 f"{ARRAYS.get(name, ('an array of a result file',))[0]}")
    params = {name: decode(path, name, v, arrays) for name, v in stored.items()}
    values, flags = arrays["values"], arrays[flag]
    if not 0 <= first < first + n <= 2**64 - 1:
        raise _damaged(path, f"replicas {first}..{first + n - 1} are no range of an ensemble")
    if values.shape != (n,) or flags.shape != (n,):
        raise _damaged(path, f"{n} replicas, but values of shape {values.shape} and "
                             f"{flag} of shape {flags.shape}")
    total = _native.tree_sum(values, first)
    if kind in ("residence", "egress"):
        r: Result = PassageResult(kind=kind, params=params, first=first, values=values,
                                  escaped=flags, total=total)
    else:
        crowders, radii = arrays.get("crowders"), arrays.get("radii")
        if crowders is not None:
            _check_crowders(path, params, crowders, radii)
        times, sums = arrays.get("times"), None
        if times is not None:
            sums = _series_sums(path, first, n, times, arrays)
        series, starts = arrays.get("series"), arrays.get("starts")
        if series is not None and (times is None or series.shape != (n, len(times))):
            raise _damaged(path, f"series of shape {series.shape} for {n} replicas")
        if starts is not None and starts.shape != (n, 3):
            raise _damaged(path, f"starts of shape {starts.shape} for {n} replicas")
        r = DiffusionResult(kind=kind, params=params, first=first, values=values,
                            unstable=flags, total=total, times=times, series_sums=sums,
                            series=series, crowders=crowders, radii=radii, starts=starts,
                            excluded_fraction=_excluded(path, kind, header))
    _check_estimate(path, header, r, arrays)
    return r


def _check_crowders(path: PathLike, params: Dict[str, Any], crowders: np.ndarray,
                    radii: Optional[np.ndarray]) -> None:
    if crowders.ndim != 2 or crowders.shape[1] != 3:
        raise _damaged(path, f"crowders of shape {crowders.shape}")
    if (params.get("n_crowders") != len(crowders)
            or params.get("crowders_crc32") != zlib.crc32(crowders.data)):
        raise _damaged(path, "its crowders are not those of its parameters")
    if radii is not None and (radii.shape != (len(crowders),)
                              or params.get("radii_crc32") != zlib.crc32(radii.data)):
        raise _damaged(path, "its radii are not those of its parameters")


def _excluded(path: PathLike, kind: str, header: Dict[str, Any]) -> Optional[VolumeFraction]:
    """The excluded fraction a crowded result's file states, if any."""
    f = header.get("excluded_fraction")
    if f is None:
        return None
    if (kind != "crowded" or not isinstance(f, dict) or set(f) != {"value", "stderr", "exact"}
            or not isinstance(f["exact"], bool)
            or not all(isinstance(f[k], (int, float)) and not isinstance(f[k], bool)
                       for k in ("value", "stderr"))):
        raise _damaged(path, f"its excluded fraction {f!r} is not the fraction of a crowded walk")
    return VolumeFraction(float(f["value"]), float(f["stderr"]), f["exact"])


def _series_sums(path: PathLike, first: int, n: int, times: np.ndarray,
                 arrays: Dict[str, np.ndarray]) -> SeriesSums:
    level, index = arrays["series_block_level"], arrays["series_block_index"]
    sums = arrays["series_block_sums"]
    want_level, want_index = _native.range_blocks(first, n)
    if (times.ndim != 1 or not np.array_equal(level, want_level)
            or not np.array_equal(index, want_index)
            or sums.shape != (len(want_level), 2 * len(times))):
        raise _damaged(path, "its recorded sums are not the blocks of its replica range")
    return SeriesSums(first, level, index, sums)


def _same(a: Any, b: Any) -> bool:
    return bool(np.array_equal(np.asarray(a, np.float64).view(np.uint64),
                               np.asarray(b, np.float64).view(np.uint64)))


def _check_estimate(path: PathLike, header: Dict[str, Any], r: Result,
                    arrays: Dict[str, np.ndarray]) -> None:
    """The estimate, error, counts and series the file states must be those
    its values and sums give, bit for bit."""
    stated = header.get("estimate")
    if not isinstance(stated, dict):
        raise _damaged(path, "its header states no estimate")
    value = r.mean if isinstance(r, PassageResult) else r.deff
    for key, actual in (("value", value), ("stderr", r.stderr), ("total", r._total)):
        if stated.get(key) != _number(actual) or (math.isfinite(actual)
                                                   and not _same(stated[key], actual)):
            raise _damaged(path, f"its {key} {stated.get(key)!r} is not the {actual!r} its "
                                 "values give")
    counts = {"censored": r.censored} if isinstance(r, PassageResult) else \
        {"unstable": r.n_unstable}
    if header.get("counts") != counts:
        raise _damaged(path, f"its counts {header.get('counts')!r} are not {counts!r}")
    if isinstance(r, DiffusionResult) and r.times is not None:
        for name in ("msd", "msd_stderr", "d_of_t", "alpha"):
            if not _same(arrays[name], getattr(r, name)):
                raise _damaged(path, f"its {name} is not the one its recorded sums give")


def load(path: PathLike) -> Result:
    """A result saved by :meth:`DiffusionResult.save` or :meth:`PassageResult.save`,
    or the whole result of a finished checkpoint.

    Parameters
    ----------
    path : str or os.PathLike
        A result file, or the directory of a checkpoint (see the ``checkpoint=``
        argument of the estimators), whose replica ranges are combined.

    Returns
    -------
    DiffusionResult or PassageResult
        The result as it was saved: the same values, flags, recorded sums and
        series, crowders and parameters, bit for bit, so it combines exactly
        with results computed afresh.

    Raises
    ------
    ValueError
        For a file that is not a result file, one that is damaged (cut short,
        a member that fails its checksum, an estimate that its values do not
        give), one of a newer format, or an unfinished checkpoint.
    OSError
        When the file cannot be opened.
    """
    if os.path.isdir(path):
        from .checkpoint import load_checkpoint
        return load_checkpoint(path)
    header, arrays = read_archive(path, (FORMAT,))
    return result_from(path, header, arrays)


def file_list(directory: PathLike, prefix: str) -> List[str]:
    """The names of the finished files in `directory` starting with `prefix`
    (temporary files of unfinished writes are skipped)."""
    return sorted(f for f in os.listdir(directory)
                  if f.startswith(prefix) and f.endswith(".npz") and not f.startswith("."))
