// The device kernel source compiled for the host: just enough of the CUDA
// built-ins (block and thread indices, the qualifiers, the math functions of
// the C library) for kernels.cu to build as ordinary C++, and a launcher that
// runs every thread of a grid one after another on the calling thread.
//
// The host build keeps the source's order of operations (-ffp-contract=off),
// so its values are those of the device up to the device's own rounding of
// the math functions and its fused multiply-adds.
#pragma once

#include <math.h>

struct TovrikHostDim3 {
  unsigned x, y, z;
};

inline thread_local TovrikHostDim3 blockIdx{0, 0, 0};
inline thread_local TovrikHostDim3 blockDim{1, 1, 1};
inline thread_local TovrikHostDim3 threadIdx{0, 0, 0};

#define __global__
#define __device__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#include "gpu/kernels.cu"
#undef __global__
#undef __device__
#undef __forceinline__
#undef __launch_bounds__

// Runs `kernel(args...)` for grid x block threads, like a one-dimensional
// launch.
template <class Kernel, class... Args>
void host_launch(unsigned grid, unsigned block, Kernel kernel, Args... args) {
  blockDim = {block, 1, 1};
  for (unsigned b = 0; b < grid; ++b) {
    blockIdx = {b, 0, 0};
    for (unsigned t = 0; t < block; ++t) {
      threadIdx = {t, 0, 0};
      kernel(args...);
    }
  }
}
