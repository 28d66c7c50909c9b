// Device kernels of the crowded Brownian-dynamics walk, one walker per thread.
//
// This text is compiled at run time by NVRTC, without options and without any
// header: only built-in device math functions are used.  `bd_walk` runs in
// double precision (the reference path), `bd_walk_f32` runs the same dynamics
// in single precision (the throughput path).  Both keep the same 64-bit integer
// generator, so for one seed and one walker they consume the same stream.
//
// Each thread seeds a xoshiro256++ state with splitmix64 from the run seed and
// its global walker index, walks from the origin among WCA crowders in a
// periodic cubic box (minimum image on separations only; the walker itself is
// never wrapped into the box) and writes its final squared displacement.
extern "C" {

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

__global__ void bd_walk(double* out_msd, const double* crowders, int n_crowders, int n_walkers,
                        int steps, double d0, double dt, double box_l, double sigma, double eps,
                        unsigned long long seed, unsigned int walker_offset) {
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

  const double rc = sigma * 1.1224620483093730;  // 2^(1/6) sigma, the WCA cutoff
  const double rc2 = rc * rc;
  const double sigma2 = sigma * sigma;
  const double sdev = sqrt(2.0 * d0 * dt);
  const double TWO_PI = 6.283185307179586;

  double rx = 0.0, ry = 0.0, rz = 0.0;
  for (int step = 0; step < steps; ++step) {
    double fx = 0.0, fy = 0.0, fz = 0.0;
    for (int c = 0; c < n_crowders; ++c) {
      // 3c in 64 bits: it passes 2^31 long before the crowder count does.
      const long long k = 3LL * c;
      double dx = rx - crowders[k];
      double dy = ry - crowders[k + 1];
      double dz = rz - crowders[k + 2];
      dx = dx - box_l * rint(dx / box_l);
      dy = dy - box_l * rint(dy / box_l);
      dz = dz - box_l * rint(dz / box_l);
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (r2 < rc2 && r2 > 0.0) {
        const double sr2 = sigma2 / r2;
        const double sr6 = sr2 * sr2 * sr2;
        const double coeff = 24.0 * eps * (2.0 * sr6 * sr6 - sr6) / r2;
        fx += coeff * dx;
        fy += coeff * dy;
        fz += coeff * dz;
      }
    }

    // Box-Muller with exactly four draws per step; the sine of the second
    // pair is discarded.
    const double u1 = u01(s);
    const double u2 = u01(s);
    const double u3 = u01(s);
    const double u4 = u01(s);
    const double rr = sqrt(-2.0 * log(u1));
    const double n0 = sdev * rr * cos(TWO_PI * u2);
    const double n1 = sdev * rr * sin(TWO_PI * u2);
    const double n2 = sdev * sqrt(-2.0 * log(u3)) * cos(TWO_PI * u4);

    rx += d0 * fx * dt + n0;
    ry += d0 * fy * dt + n1;
    rz += d0 * fz * dt + n2;
  }
  out_msd[w] = rx * rx + ry * ry + rz * rz;
}

__global__ void bd_walk_f32(float* out_msd, const float* crowders, int n_crowders, int n_walkers,
                            int steps, float d0, float dt, float box_l, float sigma, float eps,
                            unsigned long long seed, unsigned int walker_offset) {
  const int w = blockIdx.x * blockDim.x + threadIdx.x;
  if (w >= n_walkers) return;

  const unsigned long long g = (unsigned long long)(walker_offset + (unsigned int)w);
  unsigned long long ss = seed ^ (g * 0x9E3779B97F4A7C15ULL);
  unsigned long long s[4];
  s[0] = sm64(&ss);
  s[1] = sm64(&ss);
  s[2] = sm64(&ss);
  s[3] = sm64(&ss);

  const float rc = sigma * 1.1224620f;
  const float rc2 = rc * rc;
  const float sigma2 = sigma * sigma;
  const float sdev = sqrtf(2.0f * d0 * dt);
  const float TWO_PI = 6.2831853f;

  float rx = 0.0f, ry = 0.0f, rz = 0.0f;
  for (int step = 0; step < steps; ++step) {
    float fx = 0.0f, fy = 0.0f, fz = 0.0f;
    for (int c = 0; c < n_crowders; ++c) {
      // 3c in 64 bits: it passes 2^31 long before the crowder count does.
      const long long k = 3LL * c;
      float dx = rx - crowders[k];
      float dy = ry - crowders[k + 1];
      float dz = rz - crowders[k + 2];
      dx = dx - box_l * rintf(dx / box_l);
      dy = dy - box_l * rintf(dy / box_l);
      dz = dz - box_l * rintf(dz / box_l);
      const float r2 = dx * dx + dy * dy + dz * dz;
      if (r2 < rc2 && r2 > 0.0f) {
        const float sr2 = sigma2 / r2;
        const float sr6 = sr2 * sr2 * sr2;
        const float coeff = 24.0f * eps * (2.0f * sr6 * sr6 - sr6) / r2;
        fx += coeff * dx;
        fy += coeff * dy;
        fz += coeff * dz;
      }
    }

    const float u1 = u01f(s);
    const float u2 = u01f(s);
    const float u3 = u01f(s);
    const float u4 = u01f(s);
    const float rr = sqrtf(-2.0f * logf(u1));
    const float n0 = sdev * rr * cosf(TWO_PI * u2);
    const float n1 = sdev * rr * sinf(TWO_PI * u2);
    const float n2 = sdev * sqrtf(-2.0f * logf(u3)) * cosf(TWO_PI * u4);

    rx += d0 * fx * dt + n0;
    ry += d0 * fy * dt + n1;
    rz += d0 * fz * dt + n2;
  }
  out_msd[w] = rx * rx + ry * ry + rz * rz;
}

}  // extern "C"
