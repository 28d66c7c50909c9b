// Control interface of the test-only driver library (libcuda.so.1 built from
// fake_cuda.cpp).  The library implements the driver entry points the GPU
// backend uses, with device memory in host memory and launches run on the
// host by the host-compiled kernels; these functions let a test steer it and
// look at what the backend asked for.
#pragma once

#include <cstddef>

extern "C" {

// One recorded kernel launch: the launch configuration and the twelve kernel
// parameters as read from the parameter array (the single-precision ones
// widened exactly to double), with the sizes of the live buffers that start at
// `out` and `crowders` (0 where no buffer starts).
struct FakeLaunch {
  char kernel[16];
  unsigned grid[3];
  unsigned block[3];
  unsigned shared_bytes;
  void* stream;
  unsigned long long out;
  unsigned long long crowders;
  int n_crowders;
  int n_walkers;
  int steps;
  double d0, dt, box_l, sigma, eps;
  unsigned long long seed;
  unsigned walker_offset;
  unsigned long long out_buffer_bytes;
  unsigned long long crowders_buffer_bytes;
  double busy_seconds;  // how long the launch keeps the device busy
};

// Forgets the call counts, recorded launches, programmed failures and an
// armed fault (not the live objects, a context's fault or the settings below).
void tovrik_fake_cuda_reset();
// Puts every setting below back to its default.
void tovrik_fake_cuda_restore_defaults();
// The call of `entry` that follows `after` more successful calls of it returns
// `code`, once.
void tovrik_fake_cuda_fail(const char* entry, int code, int after);
// Whether the device reports stream-ordered allocation (default 1).
void tovrik_fake_cuda_set_pools(int supported);
// The version cuDriverGetVersion gives (default 13000, CUDA 13.0) and the
// newest PTX ISA version it loads, as 10 x major + minor (default 90): a
// module of newer PTX fails with CUDA_ERROR_UNSUPPORTED_PTX_VERSION.
void tovrik_fake_cuda_set_driver(int version, int ptx_isa);
// The device: its compute capability as 10 x major + minor (default 75; PTX
// for a newer target fails with CUDA_ERROR_NO_BINARY_FOR_GPU), its
// multiprocessors (default 40) and the blocks of 1024 threads each holds at
// once (default 1).
void tovrik_fake_cuda_set_device(int compute_capability, int multiprocessors,
                                 int blocks_per_multiprocessor);
// With `wave_seconds` > 0 a launch keeps the device busy for
// ceil(blocks / (multiprocessors x blocks per multiprocessor)) x
// `wave_seconds` instead of the time per step below; `run_kernels` = 0 then
// leaves the outputs as they were (zero-filled), for runs whose timing alone
// matters.
void tovrik_fake_cuda_set_waves(double wave_seconds, int run_kernels);
// The next launch faults with `code` (CUDA_ERROR_LAUNCH_TIMEOUT, 702, for a
// watchdog): the launch itself succeeds, and every later call in the context
// fails with `code` until the context is destroyed (its last reference
// released), which frees everything in it.
void tovrik_fake_cuda_fault(int code);
// How long a launch keeps the device busy: `ns` nanoseconds per walker and
// step (default 0: launches end at once).  The environment variable
// TOVRIK_FAKE_CUDA_NS_PER_STEP overrides it.  Launches run one after another
// on the stream; cuStreamQuery reports CUDA_ERROR_NOT_READY and
// cuStreamSynchronize waits while one is busy.
void tovrik_fake_cuda_set_ns_per_step(double ns);
// Calls of an entry point since the last reset, or one of "live_buffers",
// "live_modules", "retained" (primary-context references held),
// "unsafe_frees" (cuMemFree_v2 of a buffer a busy launch still uses, since
// the last reset), "largest_download" (bytes of the largest device-to-host
// copy since the last reset), "contexts_made" (primary contexts created since
// the library was loaded), and "ptx_version" and "ptx_target" of the last
// module loaded (as 10 x major + minor, and the NN of sm_NN).  Calls of
// cuDeviceGetAttribute are also counted, and can be made to fail, as
// "cuDeviceGetAttribute:<attribute>".
long tovrik_fake_cuda_count(const char* what);
// Number of recorded launches, and launch `i` (false when out of range).
std::size_t tovrik_fake_cuda_launches();
bool tovrik_fake_cuda_launch(std::size_t i, FakeLaunch* out);

}  // extern "C"
