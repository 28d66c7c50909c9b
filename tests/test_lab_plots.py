"""Plots of results, rendered with the Agg backend: which artists they draw
(curves with their values, bands, the plateau estimate, error bars) and how
their axes are labelled, not their pixels."""
import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

import tovrik_lab as tl  # noqa: E402

TIMES = tl.log_times(2000, 12)


@pytest.fixture(scope="module")
def crowded():
    return tl.crowded_diffusion(1.0, 1e-4, 2000, 64, 10.0, tl.cubic_lattice(10.0, 10), 0.5, 1.0,
                                3, times=TIMES)


@pytest.fixture
def ax():
    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


def line_with(ax, y):
    """The line of `ax` whose y data are `y`."""
    found = [line for line in ax.get_lines()
             if len(line.get_ydata()) == len(y) and np.allclose(line.get_ydata(), y)]
    assert found, [line.get_label() for line in ax.get_lines()]
    return found[0]


def test_d_of_t_with_its_band_and_the_plateau_estimate(crowded, ax):
    r = crowded
    assert r.plot(ax) is ax
    t = TIMES * 1e-4
    curve = line_with(ax, r.d_of_t / 1.0)
    assert np.allclose(curve.get_xdata(), t)
    assert ax.get_xscale() == "log"
    assert ax.get_xlabel() == "time t (time units)" and ax.get_ylabel() == "$D(t) / d_0$"
    # the plateau estimate, a horizontal line at deff / d0, and its interval as a band
    plateau = line_with(ax, [r.deff, r.deff])
    assert plateau.get_label().startswith("plateau estimate")
    lo, hi = r.ci()
    spans = [p for p in ax.patches if np.allclose([p.get_bbox().y0, p.get_bbox().y1], [lo, hi])]
    assert len(spans) == 1
    bands = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert len(bands) == 1 and bands[0].get_label() == "95% interval"
    ys = np.concatenate([p.vertices[:, 1] for p in bands[0].get_paths()])
    half = 1.959963984540054 * r.msd_stderr / (6.0 * t)
    assert np.isclose(ys.max(), (r.d_of_t + half).max()) and np.isclose(ys.min(),
                                                                         (r.d_of_t - half).min())
    legend = [text.get_text() for text in ax.get_legend().get_texts()]
    assert any(text.startswith("plateau estimate") for text in legend)


def test_msd_on_log_log_axes_with_the_estimate_line(crowded, ax):
    r = crowded
    assert r.plot(ax, y="msd", level=0.9) is ax
    t = TIMES * 1e-4
    line_with(ax, r.msd)
    line_with(ax, 6.0 * r.deff * t)
    line_with(ax, 6.0 * 1.0 * t)  # the free walk, for comparison
    assert (ax.get_xscale(), ax.get_yscale()) == ("log", "log")
    assert ax.get_ylabel() == "mean-squared displacement MSD(t) (length²)"
    bands = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert [b.get_label() for b in bands] == ["90% interval"]


def test_plots_draw_into_the_current_axes_by_default(crowded):
    fig, (left, right) = plt.subplots(1, 2)
    try:
        plt.sca(right)
        assert crowded.plot() is right and not left.get_lines()
    finally:
        plt.close(fig)


@pytest.mark.parametrize("call, message", [
    (lambda: tl.free_diffusion(1.0, 0.01, 10, 4).plot(), "recorded no series"),
    (lambda: tl.free_diffusion(1.0, 0.01, 10, 4, times=[5, 10]).plot(y="alpha"), "y must be"),
    (lambda: tl.free_diffusion(1.0, 0.01, 10, 4, times=[5, 10]).plot(level=1.0), "level must"),
])
def test_plot_refuses_what_it_cannot_draw(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_sweep_against_one_parameter(ax):
    pd = pytest.importorskip("pandas")
    table = pd.DataFrame({"barrier": [3.0, 1.0, 2.0, 1.0, 2.0, 3.0],
                          "r_b": [1.0, 1.0, 1.0, 2.0, 2.0, 2.0],
                          "estimate": [5.0, 1.0, 2.0, 3.0, 4.0, 9.0],
                          "stderr": [0.5, 0.1, 0.2, 0.3, 0.4, 0.9],
                          "censored": [0, 0, 0, 0, 0, 1]})
    assert tl.plot_sweep(table, "barrier", ax, by="r_b") is ax
    assert ax.get_xlabel() == "barrier height (kT)"
    assert ax.get_ylabel() == "mean first-passage time (time), ± 95% interval"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["r_b = 1.0", "r_b = 2.0"]
    assert len(ax.containers) == 2
    first = ax.containers[0]
    x, y = first.lines[0].get_data()
    assert list(x) == [1.0, 2.0, 3.0] and list(y) == [1.0, 2.0, 5.0]  # sorted by the parameter
    # the error bars span estimate ± z stderr
    segments = first.lines[2][0].get_segments()
    assert np.allclose([s[1][1] - s[0][1] for s in segments],
                       2 * 1.959963984540054 * np.array([0.1, 0.2, 0.5]))
    with pytest.raises(ValueError, match="no column 'sigma'"):
        tl.plot_sweep(table, "sigma", ax)


def test_a_sweep_of_diffusion_is_labelled_as_such(ax):
    pd = pytest.importorskip("pandas")
    table = pd.DataFrame({"sigma": [0.3, 0.5], "estimate": [0.9, 0.7], "stderr": [0.01, 0.02],
                          "unstable": [0, 0]})
    tl.plot_sweep(table, "sigma", ax)
    assert ax.get_xlabel() == "core contact distance $\\sigma$ (length)"
    assert ax.get_ylabel().startswith("effective diffusion coefficient $D_{eff}$ (length²/time)")
    assert ax.get_legend() is None


def test_the_quickstart_saves_its_figure_and_says_where(tmp_path):
    import os
    import pathlib
    import subprocess
    import sys

    quickstart = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"
    figure = tmp_path / "figure.png"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "MPLBACKEND": "Agg"}
    run = subprocess.run([sys.executable, str(quickstart), str(figure)], capture_output=True,
                         text=True, env=env, cwd=tmp_path, timeout=600)
    assert run.returncode == 0, run.stderr
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"saved to {figure}" in run.stdout
