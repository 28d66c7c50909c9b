#include "tovrik/rng.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include "tovrik/error.hpp"

namespace tovrik {

#include "random/ziggurat_tables.inc"

namespace detail {
namespace {

inline __m128i rotl(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

#define TOVRIK_QR(a, b, c, d)                   \
  a = _mm_add_epi32(a, b); d = _mm_xor_si128(d, a); d = rotl(d, 16); \
  c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c); b = rotl(b, 12); \
  a = _mm_add_epi32(a, b); d = _mm_xor_si128(d, a); d = rotl(d, 8);  \
  c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c); b = rotl(b, 7);

}  // namespace

// Four blocks side by side: lane j of every vector belongs to block counter+j.
void chacha12_blocks4(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[64]) {
  __m128i in[16];
  in[0] = _mm_set1_epi32(0x61707865);
  in[1] = _mm_set1_epi32(0x3320646E);
  in[2] = _mm_set1_epi32(0x79622D32);
  in[3] = _mm_set1_epi32(0x6B206574);
  for (int k = 0; k < 8; ++k) in[4 + k] = _mm_set1_epi32(static_cast<int>(key[k]));
  std::uint32_t lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  in[14] = _mm_setzero_si128();
  in[15] = _mm_setzero_si128();
  __m128i x[16];
  for (int k = 0; k < 16; ++k) x[k] = in[k];
  for (int r = 0; r < 6; ++r) {
    TOVRIK_QR(x[0], x[4], x[8], x[12]);
    TOVRIK_QR(x[1], x[5], x[9], x[13]);
    TOVRIK_QR(x[2], x[6], x[10], x[14]);
    TOVRIK_QR(x[3], x[7], x[11], x[15]);
    TOVRIK_QR(x[0], x[5], x[10], x[15]);
    TOVRIK_QR(x[1], x[6], x[11], x[12]);
    TOVRIK_QR(x[2], x[7], x[8], x[13]);
    TOVRIK_QR(x[3], x[4], x[9], x[14]);
  }
  // Transpose 4x4 groups so that each block's words land contiguously.
  for (int g = 0; g < 4; ++g) {
    __m128i a = _mm_add_epi32(x[4 * g + 0], in[4 * g + 0]);
    __m128i b = _mm_add_epi32(x[4 * g + 1], in[4 * g + 1]);
    __m128i c = _mm_add_epi32(x[4 * g + 2], in[4 * g + 2]);
    __m128i d = _mm_add_epi32(x[4 * g + 3], in[4 * g + 3]);
    __m128i t0 = _mm_unpacklo_epi32(a, b);  // a0 b0 a1 b1
    __m128i t1 = _mm_unpacklo_epi32(c, d);  // c0 d0 c1 d1
    __m128i t2 = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    __m128i t3 = _mm_unpackhi_epi32(c, d);  // c2 d2 c3 d3
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o + 0 * 4 + g, _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(o + 1 * 4 + g, _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(o + 2 * 4 + g, _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(o + 3 * 4 + g, _mm_unpackhi_epi64(t2, t3));
  }
}

#undef TOVRIK_QR

namespace {

#define TOVRIK_QR8(a, b, c, d)                                                        \
  a = _mm256_add_epi32(a, b); d = _mm256_xor_si256(d, a); d = _mm256_shuffle_epi8(d, rot16); \
  c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c);                             \
  b = _mm256_or_si256(_mm256_slli_epi32(b, 12), _mm256_srli_epi32(b, 20));            \
  a = _mm256_add_epi32(a, b); d = _mm256_xor_si256(d, a); d = _mm256_shuffle_epi8(d, rot8);  \
  c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c);                             \
  b = _mm256_or_si256(_mm256_slli_epi32(b, 7), _mm256_srli_epi32(b, 25));

// Eight blocks side by side: lane j of every vector belongs to block counter+j.
__attribute__((target("avx2"))) void blocks8_avx2(const std::uint32_t key[8],
                                                  std::uint64_t counter, std::uint32_t out[128]) {
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                         2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                        3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i c0 = _mm256_set1_epi32(0x61707865), c1 = _mm256_set1_epi32(0x3320646E);
  const __m256i c2 = _mm256_set1_epi32(0x79622D32), c3 = _mm256_set1_epi32(0x6B206574);
#define KEY(k) _mm256_set1_epi32(static_cast<int>(key[k]))
  const __m256i n12 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i n13 = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  __m256i x0 = c0, x1 = c1, x2 = c2, x3 = c3;
  __m256i x4 = KEY(0), x5 = KEY(1), x6 = KEY(2), x7 = KEY(3);
  __m256i x8 = KEY(4), x9 = KEY(5), x10 = KEY(6), x11 = KEY(7);
  __m256i x12 = n12, x13 = n13, x14 = _mm256_setzero_si256(), x15 = _mm256_setzero_si256();
  for (int r = 0; r < 6; ++r) {
    TOVRIK_QR8(x0, x4, x8, x12);
    TOVRIK_QR8(x1, x5, x9, x13);
    TOVRIK_QR8(x2, x6, x10, x14);
    TOVRIK_QR8(x3, x7, x11, x15);
    TOVRIK_QR8(x0, x5, x10, x15);
    TOVRIK_QR8(x1, x6, x11, x12);
    TOVRIK_QR8(x2, x7, x8, x13);
    TOVRIK_QR8(x3, x4, x9, x14);
  }
  __m256i x[16] = {
      _mm256_add_epi32(x0, c0),      _mm256_add_epi32(x1, c1),      _mm256_add_epi32(x2, c2),
      _mm256_add_epi32(x3, c3),      _mm256_add_epi32(x4, KEY(0)),  _mm256_add_epi32(x5, KEY(1)),
      _mm256_add_epi32(x6, KEY(2)),  _mm256_add_epi32(x7, KEY(3)),  _mm256_add_epi32(x8, KEY(4)),
      _mm256_add_epi32(x9, KEY(5)),  _mm256_add_epi32(x10, KEY(6)), _mm256_add_epi32(x11, KEY(7)),
      _mm256_add_epi32(x12, n12),    _mm256_add_epi32(x13, n13),    x14,
      x15};
#undef KEY
  // Transpose each group of eight words so that every block is contiguous.
  for (int g = 0; g < 2; ++g) {
    const __m256i* a = x + 8 * g;
    const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(a[4], a[5]), t5 = _mm256_unpackhi_epi32(a[4], a[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(a[6], a[7]), t7 = _mm256_unpackhi_epi32(a[6], a[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
#define store(block, v) \
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (block) + 8 * g), (v))
    store(0, _mm256_permute2x128_si256(u0, u4, 0x20));
    store(1, _mm256_permute2x128_si256(u1, u5, 0x20));
    store(2, _mm256_permute2x128_si256(u2, u6, 0x20));
    store(3, _mm256_permute2x128_si256(u3, u7, 0x20));
    store(4, _mm256_permute2x128_si256(u0, u4, 0x31));
    store(5, _mm256_permute2x128_si256(u1, u5, 0x31));
    store(6, _mm256_permute2x128_si256(u2, u6, 0x31));
    store(7, _mm256_permute2x128_si256(u3, u7, 0x31));
#undef store
  }
}

#undef TOVRIK_QR8

void blocks8_sse2(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]) {
  chacha12_blocks4(key, counter, out);
  chacha12_blocks4(key, counter + 4, out + 64);
}

using Blocks8 = void (*)(const std::uint32_t*, std::uint64_t, std::uint32_t*);

Blocks8 pick_blocks8() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &blocks8_avx2 : &blocks8_sse2;
}

}  // namespace

void chacha12_blocks8(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]) {
  static const Blocks8 impl = pick_blocks8();
  impl(key, counter, out);
}

void chacha12_blocks8_portable(const std::uint32_t key[8], std::uint64_t counter,
                               std::uint32_t out[128]) {
  blocks8_sse2(key, counter, out);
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
