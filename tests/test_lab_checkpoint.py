"""Checkpointed runs: every finished piece of replicas kept in its own file
as it completes, a run that resumes computing only the missing pieces and
returns the bits of one uninterrupted call (also after SIGKILL in the middle
of it), and checkpoints of other arguments refused by name."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import warnings
import zipfile

import numpy as np
import pytest

import tovrik_lab as tl
from test_lab_files import PROFILE, RADII, bits, same

LATTICE = tl.cubic_lattice(10.0, 10)

CALLS = {
    "free": lambda n=37, **k: tl.free_diffusion(1.0, 0.01, 200, n, 5, **k),
    "free, recorded and kept": lambda n=37, **k: tl.free_diffusion(
        1.0, 0.01, 200, n, 5, times=[1, 17, 200], keep_series=True, **k),
    "crowded": lambda n=37, **k: tl.crowded_diffusion(1.0, 1e-4, 300, n, 10.0, LATTICE, 0.5, 1.0,
                                                      5, times=[1, 17, 300], **k),
    "residence": lambda n=37, **k: tl.residence_times(4.0, 1.0, 1.0, 1e-3, 300, n, 21, **k),
    "egress": lambda n=37, **k: tl.egress_times(2.0, 1.0, 1.0, 1e-3, 2.0, 20, 10**5, n, 5, **k),
    "crowded, radii and random starts": lambda n=37, **k: tl.crowded_diffusion(
        1.0, 1e-4, 300, n, 10.0, LATTICE, None, 1.0, 5, times=[1, 17, 300], radii=RADII,
        tracer_radius=0.05, start="random", return_starts=True, **k),
    "residence in a profile": lambda n=37, **k: tl.residence_times(None, 1.0, 1.0, 1e-3, 300, n,
                                                                   21, profile=PROFILE, **k),
}


def run(name, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # censored replicas, on purpose
        return CALLS[name](*args, **kwargs)


def pieces(path):
    """The finished pieces of a checkpoint: file name -> (inode, modification time)."""
    return {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in sorted(path.iterdir())
            if p.name.startswith("part-")}


def part(a, b):
    return f"part-{a:020d}-{b:020d}.npz"


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_resumed_run_is_the_uninterrupted_call_and_computes_only_what_is_missing(name,
                                                                                    tmp_path):
    whole = run(name)
    ck = tl.Checkpoint(tmp_path / "ck", piece=8)
    same(run(name, checkpoint=ck), whole)
    cuts = [0, 8, 16, 24, 32, 37]
    assert list(pieces(tmp_path / "ck")) == [part(a, b) for a, b in zip(cuts, cuts[1:])]
    assert ck.done() == list(zip(cuts, cuts[1:]))
    # Two pieces are lost; the same call computes those two alone.
    os.remove(tmp_path / "ck" / part(8, 16))
    os.remove(tmp_path / "ck" / part(24, 32))
    kept = pieces(tmp_path / "ck")
    reports = []
    same(run(name, checkpoint=tmp_path / "ck", progress=lambda d, t: reports.append((d, t))),
         whole)
    now = pieces(tmp_path / "ck")
    assert set(now) - set(kept) == {part(8, 16), part(24, 32)}
    assert {k: now[k] for k in kept} == kept  # the others are read, never written again
    assert reports[0] == (21, 37) and reports[-1] == (37, 37)
    # A finished checkpoint computes nothing, and loads as the whole result.
    reports.clear()
    same(run(name, checkpoint=ck, progress=lambda d, t: reports.append((d, t))), whole)
    assert pieces(tmp_path / "ck") == now and reports == [(37, 37)]
    loaded = tl.load(tmp_path / "ck")
    same(loaded, whole)
    if whole.kind == "crowded":
        assert np.array_equal(loaded.crowders, LATTICE)


def test_pieces_sized_by_time_still_give_the_same_bits(tmp_path):
    whole = run("crowded", 300)
    r = run("crowded", 300, checkpoint=tmp_path / "ck")
    same(r, whole)
    first = sorted(pieces(tmp_path / "ck"))[0]
    assert first == part(0, 4 * tl.pool_threads()) or len(pieces(tmp_path / "ck")) == 1


KILLED = """
import sys
sys.modules["sklearn"] = None  # not needed here, and most of the start-up time
import tovrik_lab as tl
print("ready", flush=True)
tl.free_diffusion(1.0, 0.01, 10000, 1024, 9,
                  checkpoint=tl.Checkpoint(sys.argv[1], piece=64))
print("finished", flush=True)
"""


def test_a_run_killed_half_way_resumes_with_only_the_missing_pieces(tmp_path):
    path = tmp_path / "ck"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    child = subprocess.Popen([sys.executable, "-c", KILLED, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        deadline = time.monotonic() + 60
        while len(pieces(path)) < 3 if path.is_dir() else True:
            assert time.monotonic() < deadline and child.poll() is None, child.stderr.read()
            time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
        assert child.wait(timeout=30) == -signal.SIGKILL
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    kept = pieces(path)
    assert 3 <= len(kept) < 16, sorted(kept)
    for name in kept:  # every piece on disk is whole: the kill never tears one
        assert tl.load(path / name).replicas == 64
    reports = []
    r = tl.free_diffusion(1.0, 0.01, 10000, 1024, 9, checkpoint=tl.Checkpoint(path, piece=64),
                          progress=lambda d, t: reports.append(d))
    same(r, tl.free_diffusion(1.0, 0.01, 10000, 1024, 9))
    now = pieces(path)
    assert {k: now[k] for k in kept} == kept
    assert sorted(now) == [part(a, a + 64) for a in range(0, 1024, 64)]
    assert reports[0] == 64 * len(kept)  # started from what the killed run had finished
    assert not [p for p in path.iterdir() if p.name.endswith(".tmp")]


# ---- checkpoints that are not this call's ------------------------------------------------

CROWDED = dict(d0=1.0, dt=1e-4, steps=300, replicas=37, box_l=10.0, crowders=LATTICE, sigma=0.5,
               eps=1.0, seed=5, times=[1, 17, 300])


@pytest.mark.parametrize("change, message", [
    (dict(sigma=0.6), "sigma was 0.5, now 0.6"),
    (dict(d0=1.0000000000000002), "d0 was 1.0, now 1.0000000000000002"),
    (dict(seed=6, d0=2.0), "d0 was 1.0, now 2.0"),  # the first that differs, in call order
    (dict(replicas=38), "replicas was 37, now 38"),
    (dict(first=1), "first was 0, now 1"),
    # moved, but off the start point, which the call refuses before it looks at a checkpoint
    (dict(crowders=LATTICE + 0.125), r"crowders differ \(an array of shape \(1000, 3\) then"),
    (dict(times=[1, 18, 300]), "times differ"),
    (dict(times=None), "times was an array of shape"),
    (dict(keep_series=True), "keep_series was False, now True"),
])
def test_a_checkpoint_of_other_arguments_is_refused_by_name(change, message, tmp_path):
    tl.crowded_diffusion(**CROWDED, checkpoint=tl.Checkpoint(tmp_path, piece=20))
    files = pieces(tmp_path)
    with pytest.raises(ValueError, match=f"made with other arguments: {message}"):
        tl.crowded_diffusion(**{**CROWDED, **change}, checkpoint=tmp_path)
    assert pieces(tmp_path) == files


OWN_RADII = dict(CROWDED, sigma=None, radii=RADII, tracer_radius=0.05)
IN_A_PROFILE = dict(barrier=None, r_b=1.0, d0=1.0, dt=1e-3, max_steps=300, replicas=37, seed=21,
                    profile=PROFILE)


@pytest.mark.parametrize("call, given, change, message", [
    ("crowded_diffusion", OWN_RADII, dict(radii=RADII + 0.01),
     r"radii differ \(an array of shape \(1000,\) then"),
    ("crowded_diffusion", OWN_RADII, dict(sigma=0.5, radii=None, tracer_radius=0.0),
     "sigma was None, now 0.5"),
    ("crowded_diffusion", OWN_RADII, dict(tracer_radius=0.0), "tracer_radius was 0.05, now 0.0"),
    ("crowded_diffusion", OWN_RADII, dict(start="random"), "start was 'origin', now 'random'"),
    ("crowded_diffusion", OWN_RADII, dict(return_starts=True),
     "return_starts was False, now True"),
    ("crowded_diffusion", CROWDED, dict(sigma=None, radii=np.full(1000, 0.5)),
     "sigma was 0.5, now None"),
    ("residence_times", IN_A_PROFILE,
     dict(profile=tl.RadialProfile(PROFILE.r, PROFILE.w + [0.0, 0.5, 0.0, 0.0])),
     r"profile differs \(its table: RadialProfile\(4 points"),
    ("residence_times", IN_A_PROFILE, dict(profile=None, barrier=4.0),
     "barrier was None, now 4.0"),
])
def test_a_checkpoint_of_other_radii_starts_or_profile_is_refused_by_name(call, given, change,
                                                                         message, tmp_path):
    func = getattr(tl, call)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # censored replicas, on purpose
        func(**given, checkpoint=tl.Checkpoint(tmp_path, piece=20))
    files = pieces(tmp_path)
    with pytest.raises(ValueError, match=f"made with other arguments: {message}"):
        func(**{**given, **change}, checkpoint=tmp_path)
    assert pieces(tmp_path) == files


def test_what_never_changes_a_value_does_not_tie_a_checkpoint(tmp_path):
    first = tl.crowded_diffusion(**CROWDED, checkpoint=tl.Checkpoint(tmp_path, piece=20))
    again = tl.crowded_diffusion(**CROWDED, checkpoint=tmp_path, max_bytes=4096, progress=None)
    same(again, first)
    with pytest.raises(ValueError, match="holds a crowded_diffusion run"):
        tl.free_diffusion(1.0, 1e-4, 300, 37, 5, checkpoint=tmp_path)


def edit_call_file(path, change):
    with zipfile.ZipFile(path / "call.npz") as z:
        members = {n: z.read(n) for n in z.namelist()}
    header = json.loads(members["header.json"])
    change(header)
    members["header.json"] = json.dumps(header).encode()
    with zipfile.ZipFile(path / "call.npz", "w") as z:
        for n, data in members.items():
            z.writestr(n, data)


@pytest.mark.parametrize("damage, message", [
    (lambda p: edit_call_file(p, lambda h: h.__setitem__("tovrik_version", "0.0.1")),
     "made by tovrik 0.0.1"),
    (lambda p: (p / part(0, 8)).write_bytes((p / part(0, 8)).read_bytes()[:100]),
     "not a zip archive"),
    (lambda p: (p / part(0, 8)).rename(p / part(0, 9)), "the pieces overlap"),
    (lambda p: (p / part(32, 37)).rename(p / part(32, 40)), "lies outside replicas 0..36"),
    (lambda p: (p / part(0, 8)).write_bytes((p / part(8, 16)).read_bytes()),
     "not a piece of this free_diffusion run"),
])
def test_a_damaged_checkpoint_is_refused(damage, message, tmp_path):
    run("free", checkpoint=tl.Checkpoint(tmp_path, piece=8))
    damage(tmp_path)
    with pytest.raises(ValueError, match=message):
        run("free", checkpoint=tmp_path)


def test_an_unfinished_checkpoint_says_what_is_missing(tmp_path):
    run("residence", checkpoint=tl.Checkpoint(tmp_path, piece=8))
    os.remove(tmp_path / part(8, 16))
    os.remove(tmp_path / part(32, 37))
    with pytest.raises(ValueError, match=r"unfinished: replicas 8..15, 32..36 are missing"):
        tl.load(tmp_path)
    with pytest.raises(ValueError, match="without call.npz: not a tovrik_lab checkpoint"):
        tl.load(tmp_path.parent)
    # what a write cut short by a crash leaves is cleared by the next run
    (tmp_path / f".{part(8, 16)}.0123.tmp").write_bytes(b"torn")
    same(run("residence", checkpoint=tmp_path), run("residence"))
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]


@pytest.mark.parametrize("call, error, message", [
    (lambda: run("free", checkpoint=5), TypeError, "checkpoint must be a directory"),
    (lambda: tl.Checkpoint("x", piece=0), ValueError, "piece .* must be between 1"),
    (lambda: tl.Checkpoint(None), TypeError, "path must be a str"),
    (lambda: run("free", checkpoint="x", progress=3), TypeError, "progress must be"),
])
def test_checkpoint_arguments_are_checked(call, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        call()
    assert not (tmp_path / "x").exists()  # nothing made for a refused call


def test_a_checkpointed_run_warns_once_for_the_whole(tmp_path):
    with pytest.warns(RuntimeWarning) as record:
        r = tl.residence_times(4.0, 1.0, 1.0, 1e-3, 300, 37, 21,
                               checkpoint=tl.Checkpoint(tmp_path, piece=8))
    assert len(record) == 1 and str(record[0].message).startswith(
        f"residence_times: {r.censored} of 37 replicas did not escape")
    assert bits(r.mean) == bits(run("residence").mean)


def test_a_piece_that_cannot_be_written_stops_the_run_and_keeps_the_others(tmp_path,
                                                                          monkeypatch):
    from tovrik_lab import checkpoint
    written = []

    def disk_fills_up(path, r):
        if len(written) == 2:
            raise OSError(28, "No space left on device")
        written.append(r.first)
        return real(path, r)

    real = checkpoint.write_part
    monkeypatch.setattr(checkpoint, "write_part", disk_fills_up)
    with pytest.raises(OSError, match="No space left on device"):
        run("free", checkpoint=tl.Checkpoint(tmp_path, piece=8))
    assert list(pieces(tmp_path)) == [part(0, 8), part(8, 16)]
    monkeypatch.undo()
    same(run("free", checkpoint=tmp_path), run("free"))
