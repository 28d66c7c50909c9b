"""Results kept and shown: one self-describing file per result, which numpy
reads without tovrik and tovrik_lab reads back bit for bit (refusing damaged
and foreign files), that combines exactly with results computed afresh; the
per-replica and per-time tables; the summary at a glance."""
import copy
import io
import json
import pickle
import re
import sys
import warnings
import zipfile

import numpy as np
import pytest

import tovrik
import tovrik_lab as tl

LATTICE = tl.cubic_lattice(10.0, 10)
TIMES = [1, 17, 64, 200]
RADII = np.linspace(0.3, 0.45, 1000)
# W(r) with a shoulder the built-in barrier does not have
PROFILE = tl.RadialProfile([0.0, 0.3, 0.6, 1.0], [0.0, 1.5, 2.5, 4.0])

# name -> the call, with keywords of the replica range; one result per estimator,
# with recorded series, kept series, unstable walkers and censored replicas.
CALLS = {
    "free": lambda n=37, **k: tl.free_diffusion(1.0, 0.01, 200, n, 5, times=TIMES,
                                                keep_series=True, **k),
    "crowded": lambda n=37, **k: tl.crowded_diffusion(1.0, 1e-4, 300, n, 10.0, LATTICE, 0.5, 1.0,
                                                      5, times=[1, 17, 300], **k),
    "unstable": lambda n=37, **k: tl.crowded_diffusion(1.0, 0.001, 200, n, 5.0,
                                                       tl.cubic_lattice(5.0, 5), 0.5, 1.0, 7,
                                                       times=[1, 10, 200], **k),
    "residence": lambda n=37, **k: tl.residence_times(2.0, 1.0, 1.0, 1e-3, 10**5, n, 5, **k),
    "egress": lambda n=37, **k: tl.egress_times(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, n, 5, **k),
    "censored": lambda n=37, **k: tl.residence_times(4.0, 1.0, 1.0, 1e-3, 300, n, 21, **k),
    "radii": lambda n=37, **k: tl.crowded_diffusion(1.0, 1e-4, 300, n, 10.0, LATTICE, None, 1.0,
                                                    5, times=[1, 17, 300], radii=RADII,
                                                    tracer_radius=0.05, start="random",
                                                    return_starts=True, **k),
    "profile": lambda n=37, **k: tl.egress_times(None, 1.0, 1.0, 1e-3, 2.0, None, 400, n, 5,
                                                 reorient_time=0.05, profile=PROFILE, **k),
}


def run(name, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # unstable and censored on purpose
        return CALLS[name](*args, **kwargs)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def same(a, b):
    """The two results hold the same bits everywhere."""
    assert type(a) is type(b) and a.kind == b.kind and a.params == b.params
    assert a.first == b.first and a.replicas == b.replicas
    assert np.array_equal(bits(a.values), bits(b.values))
    assert bits(a.stderr) == bits(b.stderr)
    if isinstance(a, tl.PassageResult):
        assert np.array_equal(a.escaped, b.escaped) and a.censored == b.censored
        assert bits(a.mean) == bits(b.mean)
        return
    assert np.array_equal(a.unstable, b.unstable) and a.n_unstable == b.n_unstable
    assert bits(a.deff) == bits(b.deff)
    assert (a.times is None) == (b.times is None) and (a.series is None) == (b.series is None)
    if a.times is not None:
        assert np.array_equal(a.times, b.times) and a.times.dtype == b.times.dtype
        for name in ("msd", "msd_stderr", "d_of_t", "alpha"):
            assert np.array_equal(bits(getattr(a, name)), bits(getattr(b, name))), name
    if a.series is not None:
        assert np.array_equal(bits(a.series), bits(b.series))
    assert a.excluded_fraction == b.excluded_fraction
    for name in ("starts", "crowders", "radii"):
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            assert np.array_equal(bits(x), bits(y)), name


@pytest.fixture(scope="module")
def results():
    return {name: run(name) for name in CALLS}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_saved_result_loads_bit_for_bit(results, name, tmp_path):
    r = results[name]
    r.save(tmp_path / "r.npz")
    back = tl.load(tmp_path / "r.npz")
    same(back, r)
    if r.kind == "crowded":
        assert np.array_equal(bits(back.crowders), bits(r.crowders))
    # A result that keeps its crowders is saved with them, not a checksum of them.
    assert r.kind != "crowded" or r.crowders.shape == (r.params["n_crowders"], 3)
    if name == "radii":  # ... and with their radii, its random starts and excluded fraction
        assert np.array_equal(bits(back.radii), bits(RADII))
        assert back.params["tracer_radius"] == 0.05 and back.params["start"] == "random"
        assert back.starts.shape == (37, 3) and back.excluded_fraction.value > 0.0
    if name == "profile":  # the profile is rebuilt from its table, and gives the same mfpt
        assert back.params["profile"] == PROFILE and back.params["profile"] is not PROFILE
        assert bits(back.mfpt) == bits(r.mfpt) and back.censored > 0


def test_the_file_is_plain_zip_json_and_npy(results, tmp_path):
    # What another tool sees: a zip whose first member is the JSON header,
    # then .npy arrays that numpy loads without any pickled object.
    r = results["crowded"]
    path = tmp_path / "r.npz"
    r.save(path)
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        assert names[0] == "header.json"
        assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())
        header = json.loads(z.read("header.json"))
    assert header["format"] == "tovrik_lab.result" and header["format_version"] == 1
    assert header["tovrik_version"] == tovrik.__version__
    assert header["estimator"] == "crowded_diffusion"
    assert header["params"] == r.params and header["params"]["seed"] == 5
    assert (header["first"], header["replicas"]) == (0, 37)
    assert header["estimate"] == {"name": "deff", "value": r.deff, "stderr": r.stderr,
                                  "total": r._total}
    assert header["counts"] == {"unstable": 0}
    assert set(header["arrays"]) == {n[:-4] for n in names[1:]}
    with np.load(path, allow_pickle=False) as f:
        assert json.loads(f["header.json"]) == header
        assert np.array_equal(bits(f["values"]), bits(r.values))
        assert np.array_equal(f["crowders"], LATTICE) and f["crowders"].shape == (1000, 3)
        assert np.array_equal(f["times"], [1, 17, 300])
        assert np.array_equal(bits(f["msd"]), bits(r.msd))
        for name, declaration in header["arrays"].items():
            assert f[name].dtype.str == declaration["dtype"] and list(f[name].shape) == declaration["shape"]


@pytest.mark.parametrize("name", ["free", "crowded", "egress", "radii", "profile"])
def test_a_loaded_result_combines_with_fresh_shards_exactly(results, name, tmp_path):
    whole = results[name]
    run(name, 20, first=0).save(tmp_path / "head.npz")
    head = tl.load(tmp_path / "head.npz")
    tail = run(name, 17, first=20)
    same(tl.combine([tail, head]), whole)
    # and a loaded tail after a fresh head
    tail.save(tmp_path / "tail.npz")
    same(tl.combine([run(name, 20, first=0), tl.load(tmp_path / "tail.npz")]), whole)


# ---- damaged and foreign files --------------------------------------------------------------

def rewrite(path, header=None, arrays=None, drop=()):
    """Rewrites the result file `path` as a valid zip (checksums of its new
    bytes) with its header and arrays changed by the given functions."""
    with zipfile.ZipFile(path) as z:
        members = {n: z.read(n) for n in z.namelist()}
    head = json.loads(members.pop("header.json"))
    loaded = {n[:-4]: np.load(io.BytesIO(b)) for n, b in members.items()}
    if header:
        header(head)
    if arrays:
        arrays(loaded)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("header.json", json.dumps(head))
        for n, a in loaded.items():
            if n not in drop:
                buf = io.BytesIO()
                np.save(buf, a)
                z.writestr(n + ".npy", buf.getvalue())


def flip_a_value_byte(path):
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("values.npy")
    data = bytearray(path.read_bytes())
    data[info.header_offset + 30 + len("values.npy") + 200] ^= 0x10  # inside the array
    path.write_bytes(bytes(data))


def header_value(key, value):
    return lambda path: rewrite(path, header=lambda h: h.__setitem__(key, value))


DAMAGE = {
    "cut short": (lambda p: p.write_bytes(p.read_bytes()[:len(p.read_bytes()) // 2]),
                  "not a zip archive"),
    "a flipped bit": (flip_a_value_byte, "values.npy fails its checksum"),
    "a text file": (lambda p: p.write_text("d0 = 1.0\n"), "not a zip archive"),
    "numpy's own npz": (lambda p: np.savez(p, values=np.zeros(3)), "no header.json"),
    "another format": (header_value("format", "someone.else"), "its format is 'someone.else'"),
    "a newer format": (header_value("format_version", 2), "format version 2"),
    "an undeclared member": (lambda p: rewrite(p, arrays=lambda a: a.__setitem__(
        "extra", np.zeros(2))), r"members \['extra.npy'\] are missing or not declared"),
    "a missing member": (lambda p: rewrite(p, drop=("unstable",)),
                         r"members \['unstable.npy'\] are missing or not declared"),
    "a declared shape that lies": (lambda p: rewrite(p, header=lambda h: h["arrays"]["values"]
                                                      .__setitem__("shape", [36])),
                                   r"values.npy holds <f8 \[37\], the header declares"),
    "other values": (lambda p: rewrite(p, arrays=lambda a: a["values"].__setitem__(0, 1.0)),
                     "its value .* is not the .* its values give"),
    "an edited estimate": (lambda p: rewrite(p, header=lambda h: h["estimate"].__setitem__(
        "stderr", 0.5)), "its stderr 0.5 is not"),
    "other crowders": (lambda p: rewrite(p, arrays=lambda a: a["crowders"].__setitem__(
        (0, 0), 9.0)), "its crowders are not those of its parameters"),
    "other recorded sums": (lambda p: rewrite(p, arrays=lambda a: a["series_block_sums"]
                                              .__setitem__((0, 0), 1.0)),
                            "its msd is not the one its recorded sums give"),
    "blocks of another range": (lambda p: rewrite(p, header=lambda h: h.__setitem__("first", 1)),
                                "its recorded sums are not the blocks of its replica range"),
    "a range before replica 0": (header_value("first", -1), "no range of an ensemble"),
    "a range up to replica 2**64 - 1": (header_value("first", 2**64 - 37),  # 37 replicas
                                        "no range of an ensemble"),
}


# damage to what crowders of their own radii, random starts and profiles add:
# (the result saved, the damage, the message)
DAMAGE_OF_INPUTS = {
    "other radii": ("radii", lambda p: rewrite(p, arrays=lambda a: a["radii"].__setitem__(
        0, 0.2)), "its radii are not those of its parameters"),
    "radii left out": ("radii", lambda p: rewrite(p, header=lambda h: h["arrays"].pop("radii"),
                                                  drop=("radii",)),
                       r"a crowded result holds \[.*'radii'"),
    "an excluded fraction that is not one": (
        "radii", lambda p: rewrite(p, header=lambda h: h.__setitem__("excluded_fraction", 0.3)),
        "its excluded fraction 0.3 is not the fraction"),
    "a profile that is not finite": ("profile", lambda p: rewrite(
        p, arrays=lambda a: a["profile_w"].__setitem__(1, np.nan)),
        r"its profile is no profile \(RadialProfile: w\[1\] is not finite"),
    "a profile of no member": ("profile", lambda p: rewrite(
        p, header=lambda h: h["params"]["profile"]["RadialProfile"].__setitem__(
            "w", {"array": "elsewhere"})), r"a egress result holds \[.*'elsewhere'"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE) + sorted(DAMAGE_OF_INPUTS))
def test_damaged_or_foreign_files_are_refused(results, damage, tmp_path):
    path = tmp_path / "r.npz"
    name, change, message = DAMAGE_OF_INPUTS.get(damage, ("crowded", *DAMAGE.get(damage, ())))
    results[name].save(path)
    tl.load(path)
    change(path)
    with pytest.raises(ValueError, match=message):
        tl.load(path)


def test_save_is_atomic_and_leaves_no_temporary_file(results, tmp_path, monkeypatch):
    path = tmp_path / "r.npz"
    results["free"].save(path)
    before = path.read_bytes()
    # A write that fails half-way (a full disk, say) keeps the old file whole.
    import numpy.lib.format as npy_format

    def full_disk(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(npy_format, "write_array", full_disk)
    with pytest.raises(OSError, match="No space left"):
        results["crowded"].save(path)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.npz"]


# ---- tables ---------------------------------------------------------------------------------

def test_replica_tables(results):
    pd = pytest.importorskip("pandas")
    r = run("unstable", 37, first=100)
    table = r.to_dataframe()
    assert list(table.columns) == ["sq_displacement", "unstable"]
    assert table.index.name == "replica" and list(table.index) == list(range(100, 137))
    assert np.array_equal(bits(table.sq_displacement), bits(r.values))
    assert table.unstable.sum() == r.n_unstable > 0
    p = results["censored"]
    passage = p.to_dataframe()
    assert list(passage.columns) == ["passage_time", "escaped"]
    assert np.array_equal(bits(passage.passage_time), bits(p.values))
    assert (~passage.escaped).sum() == p.censored > 0
    assert isinstance(table, pd.DataFrame)


def test_starts_are_columns_of_the_replica_table(results):
    pytest.importorskip("pandas")
    r = results["radii"]
    table = r.to_dataframe()
    assert list(table.columns) == ["sq_displacement", "unstable", "x0", "y0", "z0"]
    assert np.array_equal(bits(table[["x0", "y0", "z0"]].to_numpy()), bits(r.starts))
    assert "x0" not in results["crowded"].to_dataframe()


def test_series_table(results):
    pytest.importorskip("pandas")
    r = results["free"]
    table = r.series_frame()
    assert list(table.columns) == ["step", "t", "msd", "msd_stderr", "d_of_t", "alpha"]
    assert list(table.step) == TIMES and np.allclose(table.t, np.array(TIMES) * 0.01)
    for name in ("msd", "msd_stderr", "d_of_t", "alpha"):
        assert np.array_equal(bits(table[name]), bits(getattr(r, name)))
    with pytest.raises(ValueError, match="recorded no series .*times="):
        tl.free_diffusion(1.0, 0.01, 10, 4).series_frame()


@pytest.mark.parametrize("name, value, flag", [("free", "sq_displacement", "unstable"),
                                               ("crowded", "sq_displacement", "unstable"),
                                               ("censored", "passage_time", "escaped")])
def test_datasets_hold_the_arrays_on_their_dimensions_and_the_call(results, name, value, flag):
    pytest.importorskip("xarray")
    r = results[name]
    ds = r.to_xarray()
    assert list(ds.replica.values) == list(range(r.first, r.first + r.replicas))
    assert np.array_equal(bits(ds[value]), bits(r.values))
    assert np.array_equal(ds[flag], r.unstable if flag == "unstable" else r.escaped)
    assert {k: ds.attrs[k] for k in r.params} == r.params
    assert ds.attrs["replicas"] == r.replicas and bits(ds.attrs["stderr"]) == bits(r.stderr)
    if name == "censored":
        assert ds.attrs["censored"] == r.censored and "time" not in ds.dims
        return
    assert list(ds.step.values) == list(r.times) and bits(ds.attrs["deff"]) == bits(r.deff)
    assert np.allclose(ds.t, r.times * r.params["dt"])
    for series in ("msd", "msd_stderr", "d_of_t", "alpha"):
        assert ds[series].dims == ("time",)
        assert np.array_equal(bits(ds[series]), bits(getattr(r, series))), series
    if name == "free":  # kept series, no crowders
        assert ds.series.dims == ("replica", "time") and "crowders" not in ds
        assert np.array_equal(bits(ds.series), bits(r.series))
    else:
        assert "series" not in ds and ds.crowders.dims == ("crowder", "xyz")
        assert np.array_equal(ds.crowders, LATTICE)


def test_a_dataset_of_a_far_range_and_one_written_as_netcdf(results):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("scipy")  # xarray's netCDF writer without the netCDF library
    far = tl.free_diffusion(1.0, 0.01, 10, 3, first=2**64 - 4).to_xarray()
    assert far.replica.dtype == np.uint64 and int(far.replica[-1]) == 2**64 - 2
    r = results["free"]
    back = xr.open_dataset(io.BytesIO(bytes(r.to_xarray().to_netcdf())))
    assert np.array_equal(bits(back.sq_displacement), bits(r.values))
    assert np.array_equal(bits(back.msd), bits(r.msd)) and back.attrs["seed"] == 5


def test_datasets_of_radii_starts_and_profiles_are_written_as_netcdf(results):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("scipy")
    r = results["radii"]
    ds = xr.open_dataset(io.BytesIO(bytes(r.to_xarray().to_netcdf())))
    assert ds.starts.dims == ("replica", "xyz") and ds.radii.dims == ("crowder",)
    assert np.array_equal(bits(ds.starts), bits(r.starts))
    assert np.array_equal(bits(ds.radii), bits(RADII))
    assert ds.attrs["excluded_fraction"] == r.excluded_fraction.value
    assert ds.attrs["start"] == "random" and "sigma" not in ds.attrs  # None: left out
    p = results["profile"]
    ds = xr.open_dataset(io.BytesIO(bytes(p.to_xarray().to_netcdf())))
    assert ds.profile_r.dims == ds.profile_w.dims == ("profile_point",)
    assert tl.RadialProfile(ds.profile_r.values, ds.profile_w.values) == PROFILE
    assert "profile" not in ds.attrs and "barrier" not in ds.attrs


@pytest.mark.parametrize("module, call, extra", [
    ("pandas", lambda r: r.to_dataframe(), "pandas"),
    ("pandas", lambda r: r.series_frame(), "pandas"),
    ("xarray", lambda r: r.to_xarray(), "xarray"),
    ("matplotlib.pyplot", lambda r: r.plot(), "plot"),
])
def test_optional_libraries_are_named_with_their_extra(results, monkeypatch, module, call, extra):
    monkeypatch.setitem(sys.modules, module, None)  # as if not installed
    with pytest.raises(ImportError, match=re.escape(f"pip install 'tovrik[{extra}]'")):
        call(results["free"])


# ---- at a glance ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, parts", [
    ("free", ["free_diffusion", "deff=", "95% CI", "normal approximation", "replicas 0..36",
              "MSD at 4 times"]),
    ("unstable", ["crowded_diffusion", "deff=", "replicas 0..36", "unstable"]),
    ("censored", ["residence_times", "mean=", "95% CI", "replicas 0..36", "censored"]),
    ("egress", ["egress_times", "mean=", "replicas 0..36"]),
])
def test_the_summary_names_estimate_interval_method_range_and_counts(results, name, parts):
    r = results[name]
    text = repr(r)
    for part in parts:
        assert part in text, (part, text)
    flagged = r.n_unstable if isinstance(r, tl.DiffusionResult) else r.censored
    assert (f", {flagged} " in text) == (flagged > 0)
    lo, hi = (r.ci() if isinstance(r, tl.DiffusionResult)
              else (r.mean - 1.959963984540054 * r.stderr, r.mean + 1.959963984540054 * r.stderr))
    assert f"{lo:.6g}..{hi:.6g}" in text
    page = r._repr_html_()
    assert page.startswith("<table>") and page.endswith("</table>")
    assert f"{r.first} .. {r.first + r.replicas - 1} ({r.replicas})" in page
    assert f"{lo:.6g} .. {hi:.6g}" in page
    label = "unstable" if isinstance(r, tl.DiffusionResult) else "censored"
    assert re.search(rf"{label}</th><td[^>]*>{flagged}</td>", page)


def test_the_summary_shows_the_excluded_fraction_and_the_censoring_aware_mfpt(results):
    r = results["radii"]
    shown = f"excluded fraction {r.excluded_fraction}"
    assert shown in repr(r) and str(r.excluded_fraction) in r._repr_html_()
    assert "excluded fraction" not in repr(results["free"])
    p = results["profile"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # showing a result never warns
        text, page = repr(p), p._repr_html_()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        lo, hi = p.mfpt_ci()
        m = p.mfpt
    method = "Kaplan-Meier area up to the cap plus a fitted exponential tail"
    assert p.censored > 0 and m > p.mean
    assert f"mfpt={m:.6g}, 95% CI {lo:.6g}..{hi:.6g} ({method})" in text
    assert f"mean={p.mean:.6g}" in text and "lower bound" in page
    assert re.search(rf"mfpt</th><td[^>]*>{m:.6g}, 95% CI {lo:.6g}..{hi:.6g} \({method}\)",
                     page)
    # without censoring the arithmetic mean is the whole story
    assert "mfpt" not in repr(results["egress"]) and results["egress"].censored == 0


def test_statistics_of_a_summary_without_values_say_where_the_values_are(results):
    from tovrik_lab._summary import Summary
    p = Summary.of(results["censored"]).result(None, "run1")
    assert not p.has_values and p.cap == results["censored"].cap
    for use in ("mfpt", "koff", "passage_fit", "mfpt_ci", "koff_ci", "survival", "plot", "ci"):
        with pytest.raises(AttributeError, match=r"PassageResult\.\w+: this result holds the "
                                                 r"summary of its 37 replicas only; they stay "
                                                 r"in the checkpoint 'run1'"):
            value = getattr(p, use)
            if callable(value):
                value()
    assert "censored" in repr(p) and "mfpt" not in repr(p)
    d = Summary.of(results["radii"]).result(None, None)
    assert d.excluded_fraction == results["radii"].excluded_fraction
    with pytest.raises(AttributeError, match=r"DiffusionResult\.starts: .* not kept"):
        d.starts
    assert Summary.of(results["crowded"]).result(None, None).starts is None  # none asked for


def test_results_pickled_before_they_kept_their_counts_still_load(results):
    for name in ("free", "censored"):
        r = copy.copy(results[name])
        for attribute in ("_counts", "crowders", "store"):
            r.__dict__.pop(attribute, None)
        back = pickle.loads(pickle.dumps(r))
        assert back.replicas == 37 and back.has_values and back.store is None
        assert repr(back) == repr(results[name])
        same(back, results[name])
