// Seeded random streams: ChaCha with 12 rounds keyed from a 64-bit seed, its
// 32- and 64-bit draws, uniform doubles, a 256-layer Ziggurat normal sampler
// and the Gaussian increments of the walkers.  Every output is fixed bit for
// bit by the seed and the sequence of calls.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovrik {

inline constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;

// Seed of the stream of replica, walker or tree number `index`.
constexpr std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t index) {
  return seed ^ (index * GOLDEN_GAMMA);
}

extern const double ZIGGURAT_X[257];
extern const double ZIGGURAT_F[257];
inline constexpr double ZIGGURAT_R = 3.654152885361009;

class RandomStream {
 public:
  static RandomStream from_seed(std::uint64_t seed);

  RandomStream(const RandomStream&) = delete;
  RandomStream& operator=(const RandomStream&) = delete;
  RandomStream(RandomStream&&) = default;
  RandomStream& operator=(RandomStream&&) = default;

  std::uint32_t draw32() {
    if (index_ >= kWords) refill();
    return buf_[index_++];
  }

  std::uint64_t draw64() {
    const unsigned i = index_;
    if (i <= kWords - 2) [[likely]] {
      index_ = i + 2;
      std::uint64_t v;
      std::memcpy(&v, &buf_[i], 8);  // little-endian: word i low, word i+1 high
      return v;
    }
    if (i == kWords - 1) {  // the two words straddle a refill
      const std::uint64_t low = buf_[kWords - 1];
      refill();
      index_ = 1;
      return (static_cast<std::uint64_t>(buf_[0]) << 32) | low;
    }
    refill();
    index_ = 2;
    return (static_cast<std::uint64_t>(buf_[1]) << 32) | buf_[0];
  }

  double uniform01() { return static_cast<double>(draw64() >> 11) * 0x1.0p-53; }

  double open01() {
    const double one_two = std::bit_cast<double>((draw64() >> 12) | 0x3FF0000000000000ull);
    return one_two + -0.9999999999999999;
  }

  double standard_normal() { return normal_from(draw64()); }

  // n successive standard_normal() variates into out[0..n-1]: the same values
  // and the same consumption as n single calls, with the read position kept
  // in a register across the fast path.
  void fill_standard_normal(double* out, std::size_t n);

 private:
  RandomStream() = default;

  // The Ziggurat on the 64-bit draw v: layer from the low 8 bits, a value in
  // [-1, 1) from the high 52.
  double normal_from(std::uint64_t v) {
    const unsigned i = static_cast<unsigned>(v & 0xFF);
    const double u = std::bit_cast<double>((v >> 12) | 0x4000000000000000ull) + -3.0;
    const double x = ZIGGURAT_X[i] * u;
    if (ZIGGURAT_X[i + 1] > std::fabs(x)) [[likely]] return x;
    return normal_slow(i, u, x);
  }
  // The base-layer tail, the wedge test and, on rejection, a fresh variate.
  double normal_slow(unsigned i, double u, double x);
  void refill();
  double tail(double u);
  bool wedge(unsigned i, double x);

  // The output words are consumed strictly in block-counter order; the buffer
  // holds eight blocks so that a refill computes them in one SIMD pass.
  static constexpr unsigned kWords = 128;
  std::uint32_t key_[8];
  std::uint64_t counter_ = 0;
  unsigned index_ = kWords;
  alignas(64) std::uint32_t buf_[kWords];
};

struct Gaussian {
  double mean;
  double std_dev;
};

// The Gaussian of standard deviation `sigma`; an internal failure ("sigma is
// finite and non-negative: ...") when sigma is NaN or infinite.
Gaussian gaussian(double sigma);

// A standard normal variate z (one, or lanes of them) as a sample of the
// Gaussian (mean, std_dev): z * std_dev + mean.
template <class Real>
inline Real gaussian_sample(Real z, Real std_dev, Real mean) {
  return z * std_dev + mean;
}

inline double sample(const Gaussian& g, RandomStream& s) {
  return gaussian_sample(s.standard_normal(), g.std_dev, g.mean);
}

// One lane of walkers stepped side by side: a stream's standard normal
// variates drawn ahead, up to N at a time, and handed out in their order, so
// that the walker of the lane sees exactly the variates of successive
// standard_normal() calls on its own stream however the lanes are stepped.
// The stream is drawn ahead of its walker; use it only for a stream that ends
// with its walker.  A kernel compiled for one instruction set names a Tag of
// its own (a type in an unnamed namespace), so that its copy of these
// members is local to it and never chosen by the linker for other callers.
template <unsigned N, class Tag = void>
class NormalReserve {
 public:
  explicit NormalReserve(std::uint64_t seed) : stream_(RandomStream::from_seed(seed)) {}

  // A fresh stream, from_seed(seed), with nothing drawn ahead.
  void reset(std::uint64_t seed) {
    stream_ = RandomStream::from_seed(seed);
    at_ = end_ = 0;
  }

  // The next n variates (n <= N), in order, without taking them.
  const double* ready(unsigned n) {
    if (end_ - at_ < n) top_up();
    return buf_ + at_;
  }
  // Takes n variates that ready() has shown.
  void take(unsigned n) { at_ += n; }
  // Takes the next variate.
  double next() {
    if (at_ == end_) top_up();
    return buf_[at_++];
  }

 private:
  void top_up() {
    const unsigned left = end_ - at_;
    std::memmove(buf_, buf_ + at_, left * sizeof(double));
    stream_.fill_standard_normal(buf_ + left, N - left);
    at_ = 0;
    end_ = N;
  }

  RandomStream stream_;
  unsigned at_ = 0, end_ = 0;
  double buf_[N];
};

}  // namespace tovrik
