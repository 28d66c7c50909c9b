"""The diffusion coefficient from the slope of a recorded MSD(t): the
least-squares slope of the ensemble MSD, with a standard error that holds
across independent ensembles."""
import numpy as np
import pytest

import tovrik_lab as tl

TIMES = tl.log_times(400, 25)


def free(seed, **kwargs):
    return tl.free_diffusion(1.0, 0.01, 400, 300, seed, times=TIMES, keep_series=True, **kwargs)


def test_the_fit_is_the_least_squares_slope_of_the_msd():
    r = free(1)
    t = TIMES * 0.01
    keep = t >= 1.0
    fit = r.fit_deff(t_min=1.0)
    assert fit.n_times == int(keep.sum()) and fit.t_min == 1.0
    assert fit.deff == pytest.approx(np.polyfit(t[keep], r.msd[keep], 1)[0] / 6.0, rel=1e-10)
    lo, hi = fit.ci(0.95)
    assert lo < fit.deff < hi


def test_its_standard_error_is_the_scatter_of_independent_ensembles():
    # The MSD at different times comes from the same walkers: an error taken
    # from the residuals of the fit would be far too small.  The stated error
    # must match the scatter of the fits of independent ensembles.
    fits = [free(seed).fit_deff(t_min=0.5) for seed in range(40)]
    values = np.array([f.deff for f in fits])
    stated = np.mean([f.stderr for f in fits])
    # The sample deviation of n fits is off by about 1 / sqrt(2 (n - 1)) relatively.
    assert abs(np.std(values, ddof=1) / stated - 1.0) < 3.0 / np.sqrt(2.0 * (len(fits) - 1))
    # ...and the estimate is d0 = 1 within the error of the 40 fits' mean.
    assert abs(values.mean() - 1.0) < 3.0 * stated / np.sqrt(len(fits))


@pytest.mark.parametrize("kwargs, t_min, text", [
    (dict(), 0.0, "recorded no MSD"),
    (dict(times=TIMES), 0.0, "keep_series=True"),
    (dict(times=TIMES, keep_series=True), 3.99, "two or more"),
])
def test_a_fit_says_what_it_lacks(kwargs, t_min, text):
    r = tl.free_diffusion(1.0, 0.01, 400, 4, 1, **kwargs)
    with pytest.raises(ValueError, match=text):
        r.fit_deff(t_min=t_min)
