"""Crowders from structure files: the tests write their own small files (PDB,
and the same structure as mmCIF and mmJSON through gemmi) and check atoms,
residues, chains, the box from the unit cell and its symmetry."""
import gzip
import math

import numpy as np
import pytest

import tovrik_lab as tl

gemmi = pytest.importorskip("gemmi")

MASS = {"N": 14.0067, "C": 12.0107, "O": 15.9994, "S": 32.065, "Zn": 65.38}
VDW = {"N": 1.55, "C": 1.70, "O": 1.52, "S": 1.80, "Zn": 1.39}

# (record, atom, residue, chain, number, x, y, z, element)
ATOMS = [
    ("ATOM", "N", "ALA", "A", 1, 1.0, 2.0, 3.0, "N"),
    ("ATOM", "CA", "ALA", "A", 1, 2.2, 2.5, 3.1, "C"),
    ("ATOM", "H", "ALA", "A", 1, 1.0, 1.0, 3.0, "H"),
    ("ATOM", "N", "CYS", "A", 2, 3.0, 3.5, 3.0, "N"),
    ("ATOM", "SG", "CYS", "A", 2, 4.0, 4.4, 2.0, "S"),
    ("HETATM", "ZN", "ZN", "B", 1, 6.0, 6.0, 6.0, "Zn"),
    ("HETATM", "O", "HOH", "W", 1, 9.0, 9.0, 9.0, "O"),
]


def pdb_text(atoms, cell=(20.0, 20.0, 20.0, 90.0, 90.0, 90.0), group="P 1"):
    lines = []
    if cell is not None:
        lines.append("CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f %-11s%4d" % (*cell, group, 1))
    for i, (rec, name, res, chain, num, x, y, z, el) in enumerate(atoms, 1):
        lines.append("%-6s%5d %-4s %3s %1s%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s"
                     % (rec, i, name if len(name) == 4 else " " + name, res, chain, num,
                        x, y, z, 1.0, 0.0, el.upper()))
    return "\n".join(lines + ["END", ""])


@pytest.fixture
def write(tmp_path):
    """Writes a structure in a format: PDB text as it is, mmCIF and mmJSON
    converted by gemmi, and gzipped PDB."""
    def _write(atoms, fmt="pdb", **kwargs):
        text = pdb_text(atoms, **kwargs)
        if fmt == "pdb":
            path = tmp_path / "s.pdb"
            path.write_text(text)
        elif fmt == "pdb.gz":
            path = tmp_path / "s.pdb.gz"
            path.write_bytes(gzip.compress(text.encode()))
        else:
            st = gemmi.read_pdb_string(text)
            st.setup_entities()
            doc = st.make_mmcif_document()
            if fmt == "cif":
                path = tmp_path / "s.cif"
                doc.write_file(str(path))
            else:
                path = tmp_path / "s.json"
                path.write_text(doc.as_json(mmjson=True))
        return path
    return _write


def heavy(atoms, waters=False):
    return [a for a in atoms if a[8] != "H" and (waters or a[2] != "HOH")]


@pytest.mark.parametrize("fmt", ["pdb", "cif", "json", "pdb.gz"])
def test_atoms_of_any_format_are_heavy_atoms_with_van_der_waals_radii(write, fmt):
    c = tl.crowders_from_structure(write(ATOMS, fmt))
    kept = heavy(ATOMS)
    assert c.box_l == 20.0
    assert np.allclose(c.positions, [a[5:8] for a in kept])
    assert np.allclose(c.radii, [VDW[a[8]] for a in kept], atol=1e-6)
    assert c.positions.flags.c_contiguous and c.radii.dtype == np.float64


def test_waters_and_hydrogens_on_request(write):
    path = write(ATOMS)
    assert len(tl.crowders_from_structure(path, waters=True).radii) == len(heavy(ATOMS, True))
    both = tl.crowders_from_structure(path, waters=True, hydrogens=True)
    assert len(both.radii) == len(ATOMS)


def group_sphere(atoms):
    """Mass-weighted centre, and the radius of the uniform sphere of the same
    radius of gyration, each atom a uniform sphere of its vdW radius."""
    m = np.array([MASS[a[8]] for a in atoms])
    p = np.array([a[5:8] for a in atoms])
    a = np.array([VDW[a[8]] for a in atoms])
    c = (m[:, None] * p).sum(0) / m.sum()
    rg2 = (m * (((p - c) ** 2).sum(1) + 0.6 * a * a)).sum() / m.sum()
    return c, math.sqrt(5.0 / 3.0 * rg2)


@pytest.mark.parametrize("level, groups", [
    ("residue", [(1, "A"), (2, "A"), (1, "B")]),
    ("chain", [(None, "A"), (None, "B")]),
])
def test_coarse_grained_spheres(write, level, groups):
    c = tl.crowders_from_structure(write(ATOMS), level=level)
    kept = heavy(ATOMS)
    assert len(c.radii) == len(groups)
    for k, (num, chain) in enumerate(groups):
        members = [a for a in kept if a[3] == chain and (num is None or a[4] == num)]
        centre, radius = group_sphere(members)
        assert np.allclose(c.positions[k], centre, atol=1e-5)
        assert c.radii[k] == pytest.approx(radius, abs=1e-5)
    assert c.radii[-1] == pytest.approx(VDW["Zn"], abs=1e-6)  # one atom keeps its radius
    fixed = tl.crowders_from_structure(write(ATOMS), level=level, radius=2.5)
    assert np.array_equal(fixed.positions, c.positions) and (fixed.radii == 2.5).all()


def test_a_chain_written_folded_into_the_box_is_one_sphere_at_its_centre(write):
    # Two atoms 1 apart across the face x = 0 of a box of 20, written folded.
    atoms = [("ATOM", "CA", "GLY", "A", 1, 19.5, 5.0, 5.0, "C"),
             ("ATOM", "CA", "GLY", "A", 2, 0.5, 5.0, 5.0, "C")]
    c = tl.crowders_from_structure(write(atoms), level="chain")
    assert c.positions[0][0] % 20.0 == pytest.approx(0.0, abs=1e-9) or \
        c.positions[0][0] % 20.0 == pytest.approx(20.0, abs=1e-9)
    assert c.radii[0] == pytest.approx(math.sqrt(5.0 / 3.0 * (0.25 + 0.6 * 1.7 ** 2)), abs=1e-5)


def test_the_box_is_filled_by_the_space_group(write):
    # P 2 3 has twelve operations: an atom in a general position gives twelve
    # spheres, one on the origin (fixed by all of them) one.
    atoms = [("ATOM", "CA", "GLY", "A", 1, 1.0, 2.0, 3.0, "C"),
             ("HETATM", "ZN", "ZN", "B", 1, 0.0, 0.0, 0.0, "Zn")]
    c = tl.crowders_from_structure(write(atoms, group="P 2 3"))
    assert len(c.radii) == 13 and c.box_l == 20.0
    assert ((c.positions >= 0.0) & (c.positions < 20.0)).all()
    # Its operations: cyclic permutations of (x, y, z) with an even number of
    # signs flipped.
    x = np.array([1.0, 2.0, 3.0])
    expected = {tuple(np.round(np.roll(x, k) * s % 20.0, 6))
                for k in range(3) for s in ([1, 1, 1], [-1, -1, 1], [1, -1, -1], [-1, 1, -1])}
    general = c.positions[np.isclose(c.radii, VDW["C"], atol=1e-6)]
    assert {tuple(p) for p in np.round(general, 6)} == expected
    assert np.allclose(c.positions[~np.isclose(c.radii, VDW["C"], atol=1e-6)], 0.0)
    assert len(tl.crowders_from_structure(write(atoms, group="P 2 3"), symmetry=False).radii) == 2


@pytest.mark.parametrize("cell, box_l, expected", [
    ((20.0, 20.0, 25.0, 90.0, 90.0, 90.0), None, None),  # not cubic: no box
    ((20.0, 20.0, 20.0, 90.0, 90.0, 120.0), None, None),
    (None, None, None),                                   # no cell at all
    ((20.0, 20.0, 25.0, 90.0, 90.0, 90.0), 30.0, 30.0),   # a box given
])
def test_the_box_comes_from_a_cubic_cell_only(write, cell, box_l, expected):
    c = tl.crowders_from_structure(write(ATOMS, cell=cell), box_l=box_l)
    assert c.box_l == expected
    assert len(c.radii) == len(heavy(ATOMS))


def test_the_spheres_feed_the_geometry(write):
    c = tl.crowders_from_structure(write(ATOMS), level="residue")
    f = tl.obstacle_fraction(c.positions, c.radii, c.box_l)
    assert 0.0 < f.value < 1.0


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(level="molecule"), ValueError, "level must be one of"),
    (dict(model=1), ValueError, "holds 1 model"),
    (dict(radius=-1.0), ValueError, "radius"),
])
def test_structure_arguments_are_checked(write, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        tl.crowders_from_structure(write(ATOMS), **kwargs)


def test_missing_and_unreadable_files(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such file"):
        tl.crowders_from_structure(tmp_path / "absent.pdb")
    bad = tmp_path / "bad.cif"
    bad.write_text("data_x\nloop_\n_atom_site.id\n'unterminated\n")
    with pytest.raises(ValueError, match="cannot read|no atoms"):
        tl.crowders_from_structure(bad)
