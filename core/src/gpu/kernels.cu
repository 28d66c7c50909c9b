// Device kernels of the crowded Brownian-dynamics walk, one walker per thread.
//
// This text is compiled at run time by NVRTC, without options and without any
// header of the toolkit: the build inlines the physics headers named below
// (cmake/embed.cmake), which include nothing else, and only built-in device
// math functions are used.  `bd_walk` runs in double precision (the
// reference path), `bd_walk_f32` runs the same dynamics in single precision
// (the throughput path).  Both keep the same 64-bit integer generator, so for
// one seed and one walker they consume the same stream.
//
// Each thread seeds a xoshiro256++ state with splitmix64 from the run seed and
// its global walker index, walks from the origin among WCA crowders in a
// periodic cubic box (minimum image on separations only; the walker itself is
// never wrapped into the box) and writes its final squared displacement.
#include "physics/wca.hpp"

// One splitmix64 step; used only to seed, never for bulk draws.
static __device__ __forceinline__ unsigned long long sm64(unsigned long long* state) {
  *state = *state + 0x9E3779B97F4A7C15ULL;
  unsigned long long z = *state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

static __device__ __forceinline__ unsigned long long rotl(unsigned long long x, int k) {
  return (x << k) | (x >> (64 - k));
}

// One xoshiro256++ step.
static __device__ __forceinline__ unsigned long long xnext(unsigned long long* s) {
  const unsigned long long result = rotl(s[0] + s[3], 23) + s[0];
  const unsigned long long t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// Top 53 bits plus one half, times 2^-53: never 0, so log() stays finite.
static __device__ __forceinline__ double u01(unsigned long long* s) {
  return ((double)(xnext(s) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

// Top 24 bits plus one half, times 2^-24.
static __device__ __forceinline__ float u01f(unsigned long long* s) {
  return ((float)(xnext(s) >> 40) + 0.5f) * (1.0f / 16777216.0f);
}

// The device's own arithmetic where it differs from the host walks'
// (physics/wca.hpp): the image shift rounds halves to even, and a crowder at
// a separation that is not a number exerts nothing.  Its Euler step is its
// own too: r + ((d0 F) dt + n), where the host's is (r + F (d0 dt)) + n.
struct DeviceRules {
  template <class Real>
  static TOVRIK_HD Real round(Real q) {
    return rint(q);
  }
  template <class Real>
  static TOVRIK_HD bool acts(Real r2, Real rc2) {
    return r2 < rc2 && r2 > Real(0.0);
  }
};

// The uniform draw of each precision.
static __device__ __forceinline__ double uniform(unsigned long long* s, double) { return u01(s); }
static __device__ __forceinline__ float uniform(unsigned long long* s, float) { return u01f(s); }

// One walker: the body of both kernels, in the precision Real (the math
// functions sqrt, log, cos and sin of a float are those of single precision).
template <class Real>
static __device__ __forceinline__ void walk(Real* out_msd, const Real* crowders, int n_crowders,
                                            int n_walkers, int steps, Real d0, Real dt, Real box_l,
                                            Real sigma, Real eps, unsigned long long seed,
                                            unsigned int walker_offset) {
  typedef tovrik::physics::Vec3<Real> Vec3;
  const int w = blockIdx.x * blockDim.x + threadIdx.x;
  if (w >= n_walkers) return;

  // The stream depends on the global walker index only, not on the launch.
  const unsigned long long g = (unsigned long long)(walker_offset + (unsigned int)w);
  unsigned long long ss = seed ^ (g * 0x9E3779B97F4A7C15ULL);
  unsigned long long s[4];
  s[0] = sm64(&ss);
  s[1] = sm64(&ss);
  s[2] = sm64(&ss);
  s[3] = sm64(&ss);

  const tovrik::physics::Wca<Real> wca = tovrik::physics::wca_terms(sigma, eps);
  const Real sdev = sqrt(Real(2.0) * d0 * dt);
  const Real TWO_PI = Real(6.283185307179586);
  // Crowder c's centre; 3c in 64 bits: it passes 2^31 long before the
  // crowder count does.
  const auto crowder = [crowders](int c) {
    const long long k = 3LL * c;
    return Vec3{crowders[k], crowders[k + 1], crowders[k + 2]};
  };

  Vec3 r{Real(0.0), Real(0.0), Real(0.0)};
  for (int step = 0; step < steps; ++step) {
    const Vec3 f = tovrik::physics::crowder_force<DeviceRules>(r, n_crowders, crowder, box_l, wca);

    // Box-Muller with exactly four draws per step; the sine of the second
    // pair is discarded.
    const Real u1 = uniform(s, Real());
    const Real u2 = uniform(s, Real());
    const Real u3 = uniform(s, Real());
    const Real u4 = uniform(s, Real());
    const Real rr = sqrt(Real(-2.0) * log(u1));
    const Real n0 = sdev * rr * cos(TWO_PI * u2);
    const Real n1 = sdev * rr * sin(TWO_PI * u2);
    const Real n2 = sdev * sqrt(Real(-2.0) * log(u3)) * cos(TWO_PI * u4);

    r.x += d0 * f.x * dt + n0;
    r.y += d0 * f.y * dt + n1;
    r.z += d0 * f.z * dt + n2;
  }
  out_msd[w] = norm2(r);
}

// Launches have blocks of 1024 threads (BLOCK_THREADS in tovrik/gpu.hpp),
// which leave a thread at most 64 registers; the bound makes every compiler
// (NVRTC, and the driver's JIT however it allocates) keep to them, so that no
// launch fails for lack of registers.  The arithmetic is the same.
extern "C" {

__global__ void __launch_bounds__(1024) bd_walk(double* out_msd, const double* crowders, int n_crowders, int n_walkers,
                        int steps, double d0, double dt, double box_l, double sigma, double eps,
                        unsigned long long seed, unsigned int walker_offset) {
  walk(out_msd, crowders, n_crowders, n_walkers, steps, d0, dt, box_l, sigma, eps, seed,
               walker_offset);
}

__global__ void __launch_bounds__(1024) bd_walk_f32(float* out_msd, const float* crowders, int n_crowders, int n_walkers,
                            int steps, float d0, float dt, float box_l, float sigma, float eps,
                            unsigned long long seed, unsigned int walker_offset) {
  walk(out_msd, crowders, n_crowders, n_walkers, steps, d0, dt, box_l, sigma, eps, seed,
               walker_offset);
}

}  // extern "C"
