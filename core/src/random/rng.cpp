#include "tovrik/rng.hpp"

#include "random/chacha.hpp"
#include "tovrik/error.hpp"

namespace tovrik {

#include "random/ziggurat_tables.inc"

namespace detail {

void chacha12_blocks8(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]) {
  static const Blocks8 impl = CHACHA12_BLOCKS8.best();
  impl(key, counter, out);
}

}  // namespace detail

RandomStream RandomStream::from_seed(std::uint64_t seed) {
  RandomStream s;
  std::uint64_t st = seed;
  for (int k = 0; k < 8; ++k) {
    st = st * 0x5851F42D4C957F2Dull + 0xA17654E46FBE17F3ull;
    const auto t = static_cast<std::uint32_t>(((st >> 18) ^ st) >> 27);
    const unsigned rot = static_cast<unsigned>(st >> 59);
    s.key_[k] = std::rotr(t, static_cast<int>(rot));
  }
  return s;
}

void RandomStream::refill() {
  // Eight blocks at once: the words come out in counter order exactly as four
  // blocks at a time would give them, only computed in one pass.
  detail::chacha12_blocks8(key_, counter_, buf_);
  counter_ += 8;
  index_ = 0;
}

void RandomStream::fill_standard_normal(double* out, std::size_t n) {
  std::size_t k = 0;
  while (k < n) {
    const unsigned i = index_;
    if (i > kWords - 2) {  // a refill, or a draw straddling one
      out[k++] = standard_normal();
      continue;
    }
    // Whole 64-bit draws left in the buffer: no bounds check per variate.
    const std::size_t m = std::min<std::size_t>(n - k, (kWords - i) / 2);
    const std::uint32_t* p = buf_ + i;
    std::size_t j = 0;
    bool slow = false;
    for (; j < m; ++j) {
      std::uint64_t v;
      std::memcpy(&v, p + 2 * j, 8);
      const unsigned layer = static_cast<unsigned>(v & 0xFF);
      const double u = std::bit_cast<double>((v >> 12) | 0x4000000000000000ull) + -3.0;
      const double x = ZIGGURAT_X[layer] * u;
      if (ZIGGURAT_X[layer + 1] > std::fabs(x)) [[likely]] {
        out[k + j] = x;
      } else {  // the slow path may draw more: resume after it
        index_ = i + 2 * static_cast<unsigned>(j + 1);
        out[k + j] = normal_slow(layer, u, x);
        ++j;
        slow = true;
        break;
      }
    }
    if (!slow) index_ = i + 2 * static_cast<unsigned>(m);
    k += j;
  }
}

double RandomStream::tail(double u) {
  for (;;) {
    const double a = open01();
    const double b = open01();
    const double xt = std::log(a) / ZIGGURAT_R;
    const double yt = std::log(b);
    if (!(xt * xt > yt * -2.0)) return u < 0.0 ? xt - ZIGGURAT_R : ZIGGURAT_R - xt;
  }
}

double RandomStream::normal_slow(unsigned i, double u, double x) {
  if (i == 0) return tail(u);
  if (wedge(i, x)) return x;
  return standard_normal();
}

bool RandomStream::wedge(unsigned i, double x) {
  const double U = uniform01();
  return std::exp((x * x) * -0.5) > (ZIGGURAT_F[i] - ZIGGURAT_F[i + 1]) * U + ZIGGURAT_F[i + 1];
}

Gaussian gaussian(double sigma) {
  if (!std::isfinite(sigma)) {
    throw InternalFailure(std::string("sigma is finite and non-negative: ") +
                          "BadVariance");
  }
  return Gaussian{0.0, sigma};
}

}  // namespace tovrik
