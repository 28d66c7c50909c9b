"""Tells whether tovrik's GPU path is usable here, and if so runs it once.

    python examples/gpu_check.py

The GPU path needs, at run time, the NVIDIA driver (libcuda.so.1), the NVRTC
runtime compiler (libnvrtc.so.13, .12 or another current release) and the
nvidia-smi tool in a directory named by an absolute PATH entry, answering
within 5 s; building tovrik needs none of them.  Ctrl-C stops a GPU run within
a fraction of a second.
"""
import tovrik


def main() -> None:
    if not tovrik.gpu_available():
        print("GPU path: not usable (no NVIDIA driver, no NVRTC, or no device).")
        try:
            tovrik.crowded_diffusion_deff_gpu(1.0, 0.01, 10, 10, 10.0, [], 1.0, 1.0)
        except RuntimeError as e:
            print("  reason:", e)
        return
    crowders = tovrik.cubic_lattice(10.0, 4)
    args = (1.0, 1e-4, 1000, 100_000, 10.0, crowders, 1.0, 1.0, 7)
    print("GPU path: usable.")
    for precision in ("f32", "f64"):
        d = tovrik.crowded_diffusion_deff_gpu(*args, precision=precision)
        print(f"  crowded D_eff ({precision}): {d:.5f}")
    cpu = tovrik.crowded_diffusion_deff(1.0, 1e-4, 1000, 10_000, 10.0, crowders, 1.0, 1.0, 7)
    print(f"  crowded D_eff (cpu, 10 000 walkers): {cpu:.5f}")


if __name__ == "__main__":
    main()
