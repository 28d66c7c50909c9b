"""Crowders from macromolecular structure files, read with gemmi.

Install the reader with ``pip install "tovrik[structure]"`` (it brings
gemmi).  Lengths are those of the file: angstroms.
"""
from __future__ import annotations

import math
import os
from typing import Any, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from ._checks import count, real

LEVELS = ("atom", "residue", "chain")


class StructureCrowders(NamedTuple):
    """Crowder spheres taken from a structure: ``positions`` (N x 3),
    ``radii`` (N) and ``box_l``, the edge of the periodic box (None when the
    file has no cubic unit cell and none was given)."""

    positions: np.ndarray
    radii: np.ndarray
    box_l: Optional[float]


def _gemmi() -> Any:
    try:
        import gemmi
    except ImportError:
        raise ImportError("crowders_from_structure reads structure files with gemmi, which is "
                          'not installed: pip install "tovrik[structure]" (or gemmi)') from None
    return gemmi


def _cubic_edge(cell: Any) -> Optional[float]:
    """The edge of a cubic unit cell, or None for a cell that is not one."""
    if not cell.is_crystal():
        return None
    a, b, c = cell.a, cell.b, cell.c
    angles = (cell.alpha, cell.beta, cell.gamma)
    if max(abs(b - a), abs(c - a)) <= 1e-6 * a and all(abs(x - 90.0) <= 1e-6 for x in angles):
        return float(a)
    return None


def _groups(model: Any, level: str) -> List[List[Any]]:
    """The atoms of the model, one list per sphere to make."""
    if level == "atom":
        return [[atom] for chain in model for residue in chain for atom in residue]
    if level == "residue":
        return [list(residue) for chain in model for residue in chain if len(residue)]
    return [[atom for residue in chain for atom in residue] for chain in model
            if any(len(residue) for residue in chain)]


def _sphere(atoms: List[Any], box_l: Optional[float]) -> Tuple[np.ndarray, float]:
    """Centre and radius of one group of atoms (see crowders_from_structure)."""
    pos = np.array([a.pos.tolist() for a in atoms], dtype=np.float64)
    if box_l is not None:
        # Atoms written folded into the box: each at its image nearest the first.
        d = pos - pos[0]
        pos = pos[0] + (d - box_l * np.round(d / box_l))
    vdw = np.array([a.element.vdw_r for a in atoms], dtype=np.float64)
    if len(atoms) == 1:
        return pos[0], float(vdw[0])
    mass = np.array([a.element.weight for a in atoms], dtype=np.float64)
    centre = (mass[:, None] * pos).sum(axis=0) / mass.sum()
    d2 = ((pos - centre) ** 2).sum(axis=1) + 0.6 * vdw * vdw
    rg2 = float((mass * d2).sum() / mass.sum())
    return centre, math.sqrt(5.0 / 3.0 * rg2)


def _expand(st: Any, positions: np.ndarray, radii: np.ndarray,
            box_l: float) -> Tuple[np.ndarray, np.ndarray]:
    """The spheres and their copies by every operation of the space group,
    folded into the box; a copy that falls on a sphere of the same radius
    (a sphere on a special position) is dropped."""
    group = st.find_spacegroup()
    if group is None:
        return positions, radii
    pos, rad = [], []
    for op in group.operations():
        t = st.cell.op_as_transform(op)
        pos.append(positions @ np.array(t.mat.tolist()).T + np.array(t.vec.tolist()))
        rad.append(radii)
    allpos = np.concatenate(pos) % box_l
    allrad = np.concatenate(rad)
    key = np.column_stack([np.round(allpos / box_l * 1e6) % 1e6, np.round(allrad * 1e6)])
    _, first = np.unique(key, axis=0, return_index=True)
    keep = np.sort(first)
    return allpos[keep], allrad[keep]


def crowders_from_structure(path: Union[str, "os.PathLike[str]"], *, level: str = "atom",
                            radius: Optional[float] = None, model: int = 0,
                            waters: bool = False, hydrogens: bool = False,
                            symmetry: bool = True,
                            box_l: Optional[float] = None) -> StructureCrowders:
    """Crowder spheres from a structure file: atoms, residues or chains.

    Reads PDB, mmCIF and mmJSON files (also gzipped) with gemmi, keeps the
    first conformer of every atom and one model, and makes one sphere per
    atom, per residue or per chain.  The units are those of the file
    (angstroms).

    Parameters
    ----------
    path : str or path-like
        The structure file.
    level : {"atom", "residue", "chain"}, optional
        ``"atom"``: one sphere per atom, at its position, of its element's
        van der Waals radius (gemmi's table: Bondi's radii for the common
        elements, C 1.70, N 1.55, O 1.52, S 1.80).  ``"residue"`` or
        ``"chain"``: one sphere per residue or per chain, at the mass-weighted
        centre of its atoms, of the radius of the uniform sphere with the
        same radius of gyration as its atoms taken as uniform spheres of
        their van der Waals radii, ``sqrt(5/3 * sum m_i (|r_i - c|^2 + 3/5
        a_i^2) / sum m_i)`` (a group of one atom keeps that atom's radius).
    radius : float, optional
        One radius for every sphere instead.
    model : int, optional
        The model read (from 0), for files with several (NMR ensembles).
    waters : bool, optional
        Keep water molecules (left out by default).
    hydrogens : bool, optional
        Keep hydrogen and deuterium atoms (left out by default: heavy atoms
        only).
    symmetry : bool, optional
        When the box is the file's unit cell, fill it: every sphere is copied
        by every operation of the space group, and the copies are folded into
        the box (copies falling onto a sphere on a special position are
        dropped).  Ignored without a unit cell or with ``box_l``.
    box_l : float, optional
        The edge of the periodic box; by default the unit cell's, when the
        file has a cubic one.

    Returns
    -------
    StructureCrowders
        ``(positions, radii, box_l)``: ``positions`` an (N, 3) float64 array
        and ``radii`` an (N,) one, ready for ``crowded_diffusion(...,
        radii=...)`` and :func:`excluded_fraction`; ``box_l`` None when the
        file has no cubic cell and none was given.

    Raises
    ------
    ImportError
        When gemmi is not installed.
    FileNotFoundError
        When there is no such file.
    ValueError
        For a file gemmi cannot read, a model it does not hold, an unknown
        level, or a structure with no atom left.

    Notes
    -----
    With a periodic box, the atoms of a residue or chain are taken at their
    images nearest its first atom, so a molecule written folded into the box
    gives one sphere at its true centre.  The spheres of atoms overlap (bonds
    are shorter than the sum of van der Waals radii): :func:`obstacle_fraction`
    counts their union once.
    """
    F = "crowders_from_structure"
    if level not in LEVELS:
        raise ValueError(f"{F}: level must be one of {', '.join(LEVELS)}, got {level!r}")
    model = count(F, "model", model, "model index")
    if radius is not None:
        radius = real(F, "radius", radius, "sphere radius", non_negative=True)
    given_box = None if box_l is None else real(F, "box_l", box_l, "box edge", positive=True)
    gemmi = _gemmi()
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{F}: no such file: {path!r}")
    try:
        st = gemmi.read_structure(path)
    except (RuntimeError, ValueError) as e:
        raise ValueError(f"{F}: gemmi cannot read {path!r}: {e}") from None
    if model >= len(st):
        raise ValueError(f"{F}: {path!r} holds {len(st)} model(s); model {model} asked")
    st.remove_alternative_conformations()
    if not hydrogens:
        st.remove_hydrogens()
    if not waters:
        st.remove_waters()
    cell_box = _cubic_edge(st.cell)
    box = given_box if given_box is not None else cell_box
    spheres = [_sphere(atoms, box) for atoms in _groups(st[model], level)]
    if not spheres:
        raise ValueError(f"{F}: no atoms left in {path!r} (model {model}, level {level!r}, "
                         f"waters={waters}, hydrogens={hydrogens})")
    positions = np.array([c for c, _ in spheres], dtype=np.float64)
    radii = np.array([r for _, r in spheres], dtype=np.float64)
    if radius is not None:
        radii[:] = radius
    if symmetry and given_box is None and cell_box is not None:
        positions, radii = _expand(st, positions, radii, cell_box)
    return StructureCrowders(np.ascontiguousarray(positions), np.ascontiguousarray(radii), box)
