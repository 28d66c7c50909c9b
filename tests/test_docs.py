"""Every Python example of the README and of docs/ runs as written, so that
none can rot.

The Python blocks of one page run in order in one namespace, as a reader would
type them into one session. A comment before a block (on the last line with
text before it; in reStructuredText ``.. example: ...``) says how it runs
instead:

    <!-- example: not run, needs a Slurm cluster and dask-jobqueue -->
    <!-- example: run with `10**8` as `2_000`, `replicas=2000` as `replicas=100` -->

The first leaves out a block that needs a service no test has (a batch
system), and says which. The second runs an example scaled down, or on the
test's own cluster: each text in backquotes is replaced by the one after
"as", and must occur in the block, so that a stale comment fails. Names that
the examples leave to the reader (training data, the arguments of an
estimator) are defined below, small, and `cluster` is a LocalCluster of two
workers in the test's process.
"""
import importlib.util
import logging
import os
import pathlib
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
PAGES = [REPO / "README.md", *sorted((REPO / "docs").rglob("*.md")),
         *sorted((REPO / "docs").rglob("*.rst"))]
LANGUAGES = {"python", "py", "python3"}

MARKER = re.compile(r"^(?:<!--|\.\.)\s*example:\s*(.*?)\s*(?:-->)?\s*$")
REPLACE = re.compile(r"`([^`]+)`\s+as\s+`([^`]*)`")


@dataclass
class Block:
    page: pathlib.Path
    line: int                      # of the block's first line of code
    code: str
    skip: Optional[str] = None     # why it is not run
    replace: List[Tuple[str, str]] = field(default_factory=list)

    @property
    def name(self):
        return f"{self.page.relative_to(REPO)}:{self.line}"


def marker(lines, i):
    """The marker comment on the last line with text before line i (the
    block's opening), if any."""
    before = [line for line in lines[:i] if line.strip()]
    found = MARKER.match(before[-1].strip()) if before else None
    if found is None:
        return None, []
    text = found.group(1)
    if text.startswith("not run"):
        reason = text[len("not run"):].lstrip(" ,:")
        assert reason, f"line {i}: say why the example is not run"
        return reason, []
    assert text.startswith("run with"), f"line {i}: unknown example marker {text!r}"
    pairs = REPLACE.findall(text)
    assert pairs, f"line {i}: no `text` as `text` in {text!r}"
    return None, pairs


def markdown_blocks(page, lines):
    i = 0
    while i < len(lines):
        fence = re.match(r"^(\s*)(```+|~~~+)\s*([\w+-]*)", lines[i])
        if not fence:
            i += 1
            continue
        indent, close, language = fence.groups()
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == close),
                   len(lines))
        if language.lower() in LANGUAGES:
            skip, replace = marker(lines, i)
            code = "\n".join(line[len(indent):] for line in lines[i + 1:end])
            yield Block(page, i + 2, code, skip, replace)
        i = end + 1


def rst_blocks(page, lines):
    for i, line in enumerate(lines):
        found = re.match(r"^(\s*)\.\. (?:code-block|code|sourcecode)::\s*(\w+)", line)
        if not found or found.group(2).lower() not in LANGUAGES:
            continue
        j = i + 1
        while j < len(lines) and (not lines[j].strip() or lines[j].lstrip().startswith(":")):
            j += 1
        start, body = j, []
        indent = len(lines[j]) - len(lines[j].lstrip()) if j < len(lines) else 0
        while indent > len(found.group(1)) and j < len(lines) and (not lines[j].strip()
                                  or len(lines[j]) - len(lines[j].lstrip()) >= indent):
            body.append(lines[j][indent:])
            j += 1
        skip, replace = marker(lines, i)
        yield Block(page, start + 1, "\n".join(body).rstrip() + "\n", skip, replace)


def blocks_of(page):
    lines = page.read_text(encoding="utf-8").splitlines()
    return list((rst_blocks if page.suffix == ".rst" else markdown_blocks)(page, lines))


BLOCKS = [b for page in PAGES for b in blocks_of(page)]


# ---- what the examples leave to the reader ------------------------------------------------

def _table():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(240, 5))
    y = X[:, 0] - 2.0 * X[:, 1] + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=240)
    return X, y


class Reader:
    """The sessions of one reader: a namespace per page and how far its blocks
    have run, the names the examples leave to the reader, and the LocalCluster
    that the Dask examples share (started when one needs it)."""

    def __init__(self):
        self.pages: Dict[pathlib.Path, dict] = {}
        self.cluster = None
        self.clients = []  # every client an example made, also those a later one replaced
        X, y = _table()
        self.given = {
            # descriptors and targets, as numpy arrays and as the lists tovrik takes
            "X": lambda: X[:200], "y": lambda: y[:200], "X_test": lambda: X[200:],
            "x_train": lambda: X[:200].tolist(), "y_train": lambda: y[:200].tolist(),
            "x_test": lambda: X[200:].tolist(), "y_test": lambda: y[200:].tolist(),
            # the arguments of an estimator written out by name
            "d0": lambda: 1.0, "dt": lambda: 1e-3, "steps": lambda: 200, "replicas": lambda: 400,
            "seed": lambda: 1, "barrier": lambda: 2.0, "r_b": lambda: 1.0,
            "max_steps": lambda: 10**5, "accel": lambda: 2.0, "reorient_steps": lambda: 20,
            "cluster": self.local_cluster,
        }

    def local_cluster(self):
        if self.cluster is None:
            import distributed
            # Workers in this process start at once; the examples' PoolThreads
            # then set TOVRIK_NUM_THREADS here, which close() puts back.
            self.environ = os.environ.get("TOVRIK_NUM_THREADS")
            self.cluster = distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0",
                silence_logs=logging.ERROR)
        return self.cluster

    def session(self, page):
        return self.pages.setdefault(page, {"names": {"__name__": "__example__"}, "done": 0,
                                            "failed": None})

    def run(self, block):
        code = block.code
        for old, new in block.replace:
            assert old in code, f"{block.name}: the example no longer holds `{old}`"
            code = code.replace(old, new)
        names = self.session(block.page)["names"]
        for name, make in self.given.items():
            if name not in names and re.search(rf"\b{name}\b", code):
                names[name] = make()
        # Line numbers of a failure are those of the page.
        try:
            exec(compile("\n" * (block.line - 1) + code, str(block.page), "exec"), names)
        finally:
            self.clients += [v for v in names.values() if type(v).__name__ == "Client"
                             and hasattr(v, "close") and all(v is not c for c in self.clients)]

    def close(self):
        """The examples' clients, then the cluster.  A client left open stays
        Dask's default scheduler, which later suites (xarray's writers) would
        then use: each client puts back the default it found, so the last
        made is closed first."""
        for client in reversed(self.clients):
            client.close()
        if self.cluster is not None:
            self.cluster.close()
            os.environ.pop("TOVRIK_NUM_THREADS", None)
            if self.environ is not None:
                os.environ["TOVRIK_NUM_THREADS"] = self.environ


@pytest.fixture(scope="module")
def reader():
    r = Reader()
    yield r
    r.close()


# Optional libraries, and what in an example calls for each.
OPTIONAL = {
    "distributed": r"\bdistributed\b|tovrik_lab import dask",
    "pandas": r"\bpandas\b|\bsweep\(",
    "sklearn": r"\bsklearn\b|ForestRegressor|fit_forest",
}


def needs(block):
    """Why a block cannot run here, or None."""
    if block.skip:
        return block.skip
    for module, pattern in OPTIONAL.items():
        if re.search(pattern, block.code) and importlib.util.find_spec(module) is None:
            return f"needs {module}"
    return None


@pytest.mark.parametrize("block", BLOCKS, ids=[b.name for b in BLOCKS])
def test_example_runs(block, reader):
    reason = needs(block)
    if reason:
        pytest.skip(reason)
    session = reader.session(block.page)
    # The blocks of the page before this one, then this one.
    own = [b for b in BLOCKS if b.page == block.page]
    for earlier in own[session["done"]:own.index(block) + 1]:
        if session["failed"]:
            pytest.fail(f"an earlier example of the page failed: {session['failed']}")
        session["done"] += 1
        if needs(earlier):
            continue
        try:
            reader.run(earlier)
        except BaseException:
            session["failed"] = earlier.name
            raise


def test_markers_and_fences_are_read():
    """The reader of pages sees the markers and blocks as they are written."""
    page = REPO / "tests" / "example.md"
    lines = textwrap_lines("""
        Text.

        <!-- example: run with `10**8` as `20`, `big()` as `small()` -->
        ```python
        x = big(10**8)
        ```

        <!-- example: not run, needs a Slurm cluster -->
        ```python
        import dask_jobqueue
        ```

        ```sh
        pip install .
        ```

        ```python
        y = 1
        ```
    """)
    found = list(markdown_blocks(page, lines))
    assert [(b.line, b.skip, b.replace) for b in found] == [
        (5, None, [("10**8", "20"), ("big()", "small()")]),
        (10, "needs a Slurm cluster", []),
        (18, None, []),
    ]
    assert found[0].code == "x = big(10**8)"
    rst = textwrap_lines("""
        .. example: not run, needs a scheduler

        .. code-block:: python
           :caption: one

           a = 1
           if a:
               b = 2

        after
    """)
    (block,) = rst_blocks(page, rst)
    assert block.skip == "needs a scheduler" and block.line == 6
    assert block.code == "a = 1\nif a:\n    b = 2\n"
    with pytest.raises(AssertionError, match="unknown example marker"):
        list(markdown_blocks(page, ["<!-- example: skip -->", "```python", "x", "```"]))


def textwrap_lines(text):
    import textwrap
    return textwrap.dedent(text).strip("\n").splitlines()
