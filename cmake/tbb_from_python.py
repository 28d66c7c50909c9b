"""Prints where the running Python environment holds oneTBB from PyPI, as a
CMake list "<include dir>;<path of libtbb.so.12>;<version>": the headers come
from the tbb-devel package, the library from tbb-devel or from the tbb package
it depends on.  Exits 1 if the environment has no tbb-devel."""
import importlib.metadata
import pathlib
import sys


def located(dist, suffix):
    for entry in dist.files or []:
        if entry.as_posix().endswith(suffix):
            return pathlib.Path(dist.locate_file(entry)).resolve()
    return None


try:
    devel = importlib.metadata.distribution("tbb-devel")
except importlib.metadata.PackageNotFoundError:
    sys.exit(1)
header = located(devel, "include/oneapi/tbb.h")
library = located(devel, "/libtbb.so.12")
if library is None:
    try:
        library = located(importlib.metadata.distribution("tbb"), "/libtbb.so.12")
    except importlib.metadata.PackageNotFoundError:
        pass
if header is None or library is None or not header.is_file() or not library.is_file():
    sys.exit(1)
print(f"{header.parent.parent.as_posix()};{library.as_posix()};{devel.version}", end="")
