"""Long calls stop promptly on Ctrl-C: a child process receives SIGINT in the
middle of a call, raises KeyboardInterrupt within a second, and the module
keeps working.  Every long loop answers, not only the gaps between replicas:
one replica of three billion steps, a few long walkers, a recorded path, and
calls made after others have run in the same process."""
import textwrap

import pytest

from conftest import interrupt_child

LONG_CALLS = {
    "free": "tovrik.free_diffusion_deff(1.0, 0.01, 20000, 10**9, 1)",
    "free-one-replica": "tovrik.free_diffusion_deff(1.0, 0.01, 3 * 10**9, 1)",
    "free-16-replicas": "tovrik.free_diffusion_deff(1.0, 0.01, 3 * 10**8, 16)",
    "crowded-3-walkers": "tovrik.crowded_diffusion_deff(1.0, 1e-4, 10**10, 3, 10.0, "
                         "tovrik.cubic_lattice(10.0, 10), 0.5, 1.0, 1)",
    "escape-path": "tovrik.escape_path(0.0, 1e9, 1.0, 1e-4, 0.0, 0, 10**12, 10**9, 1)",
    "crowded": "tovrik.crowded_diffusion_deff(1.0, 1e-4, 2000, 10**9, 10.0, "
               "tovrik.cubic_lattice(10.0, 10), 0.5, 1.0, 1)",
    "residence": "tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-4, 10**5, 10**9, 1)",
    "egress": "tovrik.tauramd_egress_time(2.0, 1.0, 1.0, 1e-4, 1.0, 10, 10**5, 10**9, 1)",
    "forest": "tovrik.Forest.fit(X, Y, n_trees=10**7, max_depth=6, seed=1)",
}

CHILD = textwrap.dedent("""
    import random, sys, time
    import tovrik
    rnd = random.Random(0)
    X = [[rnd.random() for _ in range(5)] for _ in range(2000)]
    Y = [sum(r) for r in X]
    # Earlier calls in the same process must not change how a later one stops.
    tovrik.free_diffusion_deff(1.0, 0.01, 10, 10, 1)
    tovrik.mean_residence_time(2.0, 1.0, 1.0, 1e-3, 100, 10, 1)
    print("ready", flush=True)
    t0 = time.monotonic()
    try:
        CALL
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("after", tovrik.free_diffusion_deff(1.0, 0.01, 10, 10, 1), flush=True)
""")


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_sigint_interrupts_a_long_call(name):
    interrupt_child(CHILD.replace("CALL", LONG_CALLS[name]))
