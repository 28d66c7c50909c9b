"""Sphinx configuration of the API reference, built from the docstrings of the
installed modules (run from docs/, so that no package directory of the checkout
shadows the installed one):  python -m sphinx -W --keep-going -b html . ../build/docs"""
import importlib.util

import tovrik

project = "tovrik"
copyright = "2026, The tovrik developers"
author = "The tovrik developers"
version = release = tovrik.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "numpydoc",
]

# tovrik's docstrings are plain prose; numpydoc reads the companion package's.
numpydoc_show_class_members = False
numpydoc_validation_checks: set[str] = set()
autodoc_member_order = "bysource"
autodoc_typehints = "none"

# Nothing from the network while building.
intersphinx_mapping: dict[str, tuple[str, None]] = {}

# A page per package; the companion package's page joins once it is installed.
exclude_patterns = ["_build"]
if importlib.util.find_spec("tovrik_lab") is None:
    exclude_patterns.append("api/tovrik_lab.rst")

html_theme = "alabaster"
html_static_path: list[str] = []
html_theme_options = {"description": "Brownian dynamics, ligand kinetics and descriptor regression"}
